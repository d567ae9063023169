// The concurrency runtime: tasks are threads, waits are condition variables that race a
// cancellation token. Tasks may block (network transfers, long waits), so the task pool grows
// with demand; per-file work runs on a fixed pool of one thread per core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarvel/proto/panic.hpp"

namespace quarvel::core::runtime {

// ---- Cancellation ----------------------------------------------------------------------

// A registration made by `CancelToken::on_cancel`; dropping it unregisters the callback
// (waiting for it when it is running on another thread at that moment).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::stop_token token, std::function<void()> callback);

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> registration_;
};

// A shared cancellation flag. Copies share one flag; a child is cancelled with its parent
// but cancelling a child leaves the parent alone.
class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;
  CancelToken child() const;
  std::stop_token stop_token() const;

  // Runs `callback` once on cancellation, at once when already cancelled. It runs on the
  // thread that cancels: keep it short and let it take no lock the canceller may hold.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> callback) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- Waits -----------------------------------------------------------------------------

enum class Wake { Notified, TimedOut, Cancelled };

// Sleeps for `duration` unless the token fires first; answers TimedOut or Cancelled.
Wake sleep(std::chrono::nanoseconds duration, const CancelToken& cancel);
Wake sleep(std::chrono::nanoseconds duration, std::stop_token stop);

// One pending wake-up: a notify with nobody waiting is kept for the next wait, several
// notifies before a wait count as one, and each notify wakes at most one waiter.
class Notify {
 public:
  void notify();
  void wait();
  Wake wait(const CancelToken& cancel);
  Wake wait_for(std::chrono::nanoseconds duration);
  Wake wait_for(std::chrono::nanoseconds duration, const CancelToken& cancel);

 private:
  Wake wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                  std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;
};

// ---- Tasks -----------------------------------------------------------------------------

// A task ended by a Panic; its message was printed when it was raised.
struct Panicked {
  std::string message;
  bool operator==(const Panicked&) const = default;
};

namespace detail {
template <class F>
using Result = std::invoke_result_t<std::decay_t<F>&>;

// Runs `body` at a task edge: a Panic ends only it and becomes the error.
template <class F>
std::expected<Result<F>, Panicked> run_at_edge(F& body) {
  using T = Result<F>;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::string message;
  const bool finished = proto::at_task_edge([&] {
    try {
      if constexpr (std::is_void_v<T>) {
        body();
        value.emplace(true);
      } else {
        value.emplace(body());
      }
    } catch (const proto::Panic& failure) {
      message = failure.what();
      throw;
    }
  });
  if (!finished) return std::unexpected(Panicked{std::move(message)});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

void submit_task(std::move_only_function<void()> job);
void submit_blocking(std::move_only_function<void()> job);
bool on_blocking_thread();
}  // namespace detail

// The handle of a running task. Dropping it detaches the task, which runs on.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::future<std::expected<T, Panicked>> result) : result_(std::move(result)) {}

  bool valid() const { return result_.valid(); }
  bool is_finished() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void wait() const { result_.wait(); }
  // Waits for the end and takes the result; a handle is joined once.
  std::expected<T, Panicked> join() { return result_.get(); }

 private:
  std::future<std::expected<T, Panicked>> result_;
};

namespace detail {
// Hands `body`, run at a task edge, to a pool's `submit`.
template <class F>
Task<Result<F>> start(void (*submit)(std::move_only_function<void()>), F&& body) {
  using T = Result<F>;
  std::promise<std::expected<T, Panicked>> promise;
  Task<T> task(promise.get_future());
  submit([body = std::forward<F>(body), promise = std::move(promise)]() mutable {
    promise.set_value(run_at_edge(body));
  });
  return task;
}
}  // namespace detail

// Starts `body` as a task on the task pool.
template <class F>
Task<detail::Result<F>> spawn(F&& body) {
  return detail::start(detail::submit_task, std::forward<F>(body));
}

// Starts `body` on the blocking pool (per-file work: decode, hash, copy, place). Work on that
// pool must not wait for other work on it.
template <class F>
Task<detail::Result<F>> spawn_blocking(F&& body) {
  return detail::start(detail::submit_blocking, std::forward<F>(body));
}

// Runs `body` on the blocking pool and waits for its result. A Panic in `body` ends the
// caller's task as well. Called from the blocking pool itself it runs in place.
template <class F>
detail::Result<F> blocking(F&& body) {
  if (detail::on_blocking_thread()) return std::forward<F>(body)();
  auto outcome = spawn_blocking(std::forward<F>(body)).join();
  if (!outcome) throw proto::Panic(outcome.error().message);
  if constexpr (!std::is_void_v<detail::Result<F>>) return std::move(*outcome);
}

// Runs jobs as tasks, at most `limit` at once, the others in the order given. A waiting job
// holds no thread; a job ended by a Panic frees its place like any other.
class LimitedTasks {
 public:
  explicit LimitedTasks(std::size_t limit);
  void submit(std::move_only_function<void()> job);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// ---- Broadcast -------------------------------------------------------------------------

struct RecvError {
  enum class Kind {
    Lagged,  // `missed` values were overwritten before this receiver read them
    Closed,  // the sender is gone and everything sent was read
    Empty,   // (try_recv only) nothing new yet
  };
  Kind kind;
  std::uint64_t missed = 0;
  bool operator==(const RecvError&) const = default;
};

namespace detail {
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  std::condition_variable_any arrived;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept
      : channel_(std::move(other.channel_)), cursor_(other.cursor_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits for the next value. A lag is reported once, then the oldest value still kept follows.
  std::expected<T, RecvError> recv() {
    proto::ensure(channel_ != nullptr, "receive on an empty broadcast receiver");
    std::unique_lock lock(channel_->mutex);
    channel_->arrived.wait(lock, [&] { return cursor_ < channel_->next || channel_->closed; });
    return take();
  }

  std::expected<T, RecvError> try_recv() {
    proto::ensure(channel_ != nullptr, "receive on an empty broadcast receiver");
    std::unique_lock lock(channel_->mutex);
    if (cursor_ == channel_->next && !channel_->closed) {
      return std::unexpected(RecvError{RecvError::Kind::Empty});
    }
    return take();
  }

 private:
  template <class>
  friend class Broadcast;
  Receiver(std::shared_ptr<detail::Channel<T>> channel, std::uint64_t cursor)
      : channel_(std::move(channel)), cursor_(cursor) {}

  std::expected<T, RecvError> take() {
    auto& c = *channel_;
    if (cursor_ == c.next) return std::unexpected(RecvError{RecvError::Kind::Closed});
    const std::uint64_t oldest = c.next > c.ring.size() ? c.next - c.ring.size() : 0;
    if (cursor_ < oldest) {
      const std::uint64_t missed = oldest - cursor_;
      cursor_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    T value = *c.ring[cursor_ % c.ring.size()];
    ++cursor_;
    return value;
  }

  void release() {
    if (!channel_) return;
    const auto channel = std::move(channel_);  // may be the last owner: outlives the lock
    std::lock_guard lock(channel->mutex);
    --channel->receivers;
  }

  std::shared_ptr<detail::Channel<T>> channel_;
  std::uint64_t cursor_ = 0;
};

// The sending side of a broadcast channel with a bounded history. Sending never blocks and
// never fails; with no receiver the value is dropped. Dropping the sender closes the channel:
// receivers then drain what is left and see Closed.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 256)
      : channel_(std::make_shared<detail::Channel<T>>(capacity)) {
    proto::ensure(capacity > 0, "a broadcast channel needs room for one value");
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast(Broadcast&&) noexcept = default;
  ~Broadcast() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->arrived.notify_all();
  }

  void send(T value) const {
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->receivers == 0) return;
      channel_->ring[channel_->next % channel_->ring.size()] = std::move(value);
      ++channel_->next;
    }
    channel_->arrived.notify_all();
  }

  // A receiver of every value sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lock(channel_->mutex);
    ++channel_->receivers;
    return Receiver<T>(channel_, channel_->next);
  }

 private:
  std::shared_ptr<detail::Channel<T>> channel_;
};

// ---- Locks -----------------------------------------------------------------------------

// A value behind a mutex. When a Panic (or any exception) leaves while the lock is held, the
// value may be half changed: the lock marks itself poisoned and every later locker panics.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Locked(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) {
      lock.unlock();
      proto::panic("a lock was left broken by a task that failed while holding it");
    }
    return Locked(*this, std::move(lock));
  }

  // Runs `f` with the value locked and gives back its result.
  template <class F>
  decltype(auto) with(F&& f) {
    auto locked = lock();
    return std::forward<F>(f)(*locked);
  }

  bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// One lock per key, made on first use and kept as long as the map: the same key always
// gives the same lock. Finding a lock never waits for its holder.
class KeyedLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(std::string_view key);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>, Hash, std::equal_to<>> locks_;
};

}  // namespace quarvel::core::runtime
