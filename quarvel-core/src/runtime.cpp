/*
 * Provides the threading tools the launcher builds on: cancellation, interruptible waits, thread
 * pools and locks by key. Copies of a token share one stop state, and the waits take its stop
 * token, so a cancel from another thread ends them early. Work goes to one of two pools: one grows
 * whenever no idle thread is left for a job, the other has a fixed set of threads. LimitedTasks
 * sits on top and caps how many of its jobs run at once. Queues and counters are changed under
 * their owner's mutex, but jobs run with it released.
 */
#include "quarvel/core/runtime.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

namespace quarvel::core::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the sum in range: zero or negative durations give the present moment, and one that would
// pass the clock's last time point gives that point. Adding nanoseconds::max() directly would
// overflow.
Clock::time_point deadline_after(std::chrono::nanoseconds duration) {
  const auto now = Clock::now();
  if (duration <= std::chrono::nanoseconds::zero()) return now;
  if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

// Forwards a parent's cancellation to one child.
struct Forward {
  std::stop_source child;
  void operator()() const noexcept { child.request_stop(); }
};

}  // namespace

// ---- Cancellation ----------------------------------------------------------------------

struct CancelToken::State {
  std::stop_source source;
  // Lives as long as the child's state; destroying it unregisters the child from the parent.
  std::optional<std::stop_callback<Forward>> link;  // to the parent, for children
};

// Held through a pointer because a stop_callback cannot be moved. If the token is already
// cancelled, the callback runs right here on the calling thread.
CancelCallback::CancelCallback(std::stop_token token, std::function<void()> callback)
    : registration_(std::make_unique<std::stop_callback<std::function<void()>>>(
          std::move(token), std::move(callback))) {}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

// Cancelling the parent cancels the child, but not the other way round. A child of a cancelled
// parent starts out cancelled, as the link fires while it is being registered.
CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  child->link.emplace(state_->source.get_token(), Forward{child->source});
  return CancelToken(std::move(child));
}

std::stop_token CancelToken::stop_token() const { return state_->source.get_token(); }

CancelCallback CancelToken::on_cancel(std::function<void()> callback) const {
  return CancelCallback(stop_token(), std::move(callback));
}

// ---- Waits -----------------------------------------------------------------------------

Wake sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wakeup goes back to waiting and only the deadline
  // or a stop ends the sleep.
  never_notified.wait_until(lock, stop, deadline_after(duration), [] { return false; });
  return stop.stop_requested() ? Wake::Cancelled : Wake::TimedOut;
}

Wake sleep(std::chrono::nanoseconds duration, const CancelToken& cancel) {
  return sleep(duration, cancel.stop_token());
}

void Notify::notify() {
  {
    std::lock_guard lock(mutex_);
    // Remembered until a wait takes it, so a notify before the wait is not lost; several before
    // one wait count as one.
    pending_ = true;
  }
  wake_.notify_one();
}

// Without a deadline it waits until notified or stopped. A pending notification wins over a stop
// or a passed deadline, and is used up by the wait that reports it.
Wake Notify::wait_until(std::optional<Clock::time_point> deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return pending_; };
  const bool notified =
      deadline ? wake_.wait_until(lock, stop, *deadline, ready) : wake_.wait(lock, stop, ready);
  if (notified) {
    pending_ = false;
    return Wake::Notified;
  }
  return stop.stop_requested() ? Wake::Cancelled : Wake::TimedOut;
}

// An empty stop token can never be stopped, so this returns only once notified.
void Notify::wait() { wait_until(std::nullopt, {}); }

Wake Notify::wait(const CancelToken& cancel) {
  return wait_until(std::nullopt, cancel.stop_token());
}

Wake Notify::wait_for(std::chrono::nanoseconds duration) {
  return wait_until(deadline_after(duration), {});
}

Wake Notify::wait_for(std::chrono::nanoseconds duration, const CancelToken& cancel) {
  return wait_until(deadline_after(duration), cancel.stop_token());
}

// ---- Pools -----------------------------------------------------------------------------

namespace {

using Job = std::move_only_function<void()>;

thread_local bool blocking_thread = false;

// Takes the first job off `queue` and runs it with `lock` released; the job is gone before
// the lock is taken again.
void run_first(std::deque<Job>& queue, std::unique_lock<std::mutex>& lock) {
  Job job = std::move(queue.front());
  queue.pop_front();
  lock.unlock();
  job();
  // Destroyed while unlocked, because releasing what the job captured may run code that submits to
  // the same pool and needs this mutex.
  job = nullptr;
  lock.lock();
}

// Tasks block on the network and on long waits, so a task never queues behind another: an
// idle thread takes it, or a new thread starts. Threads idle for a while end.
class TaskPool {
 public:
  void submit(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Compares with the whole queue, since a woken thread counts as idle until it has the lock
    // back. With one idle thread and one job already waiting, a second job makes 2 > 1 and starts
    // a new thread.
    if (queue_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    // Counted before the lock is released, and taken back below if the thread cannot start.
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      lock.lock();
      // A running thread takes the job when it is free; with none there is nobody to run it.
      if (--threads_ == 0) {
        lock.unlock();
        proto::panic("cannot start a thread for a task");
      }
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        // The result is the predicate's, checked under the lock: a thread whose time runs out just
        // as a job arrives takes the job instead of ending.
        const bool woken = wake_.wait_for(lock, keep_alive, [&] { return !queue_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      run_first(queue_, lock);
    }
  }

  static constexpr std::chrono::seconds keep_alive{10};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// One thread per core for per-file work, started on first use.
class BlockingPool {
 public:
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      // Started under the lock; the new threads wait for it and then find the job queued below.
      if (threads_.empty()) start();
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void start() {
    // hardware_concurrency may return 0 when the count is unknown; one thread is then used.
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }

  void work() {
    // Set once per thread and read by on_blocking_thread, which is therefore true only on this
    // pool's threads.
    blocking_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      run_first(queue_, lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::jthread> threads_;
};

// Both pools live until the process ends: detached tasks may still run while it exits.
TaskPool& task_pool() {
  static auto* pool = new TaskPool;
  return *pool;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool;
  return *pool;
}

}  // namespace

namespace detail {
void submit_task(std::move_only_function<void()> job) { task_pool().submit(std::move(job)); }
void submit_blocking(std::move_only_function<void()> job) {
  blocking_pool().submit(std::move(job));
}
bool on_blocking_thread() { return blocking_thread; }
}  // namespace detail

// Jobs wait only while `running` equals `limit`. Tasks share ownership, so they can finish after
// the LimitedTasks object is gone.
struct LimitedTasks::Shared {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> waiting;
  std::size_t running = 0;
  std::size_t limit;
};

LimitedTasks::LimitedTasks(std::size_t limit) : shared_(std::make_shared<Shared>()) {
  // With a limit of 0 each job would wait for a running task to pick it up, and there would never
  // be one.
  proto::ensure(limit > 0, "a task limit needs room for one task");
  shared_->limit = limit;
}

// With a limit of 2 and jobs A, B and C, A and B each get a task and C waits. Whichever task
// finishes first runs C, so `running` stays 2 and drops only when a task finds nothing waiting.
void LimitedTasks::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running == shared_->limit) {
      shared_->waiting.push_back(std::move(job));
      return;
    }
    ++shared_->running;
  }
  // The task works through the waiting jobs before it gives its place back.
  (void)spawn([shared = shared_, job = std::move(job)]() mutable {
    for (;;) {
      (void)detail::run_at_edge(job);
      job = nullptr;
      std::lock_guard lock(shared->mutex);
      // The check and the decrement share one lock, so a job submitted meanwhile is either seen
      // here or finds the place free.
      if (shared->waiting.empty()) {
        --shared->running;
        return;
      }
      job = std::move(shared->waiting.front());
      shared->waiting.pop_front();
    }
  });
}

// ---- Locks -----------------------------------------------------------------------------

std::shared_ptr<std::mutex> KeyedLocks::lock_for(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = locks_.find(key);
  if (found == locks_.end()) {
    found = locks_.emplace(std::string(key), std::make_shared<std::mutex>()).first;
  }
  return found->second;
}

}  // namespace quarvel::core::runtime
