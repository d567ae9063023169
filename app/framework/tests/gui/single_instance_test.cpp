// A second start with the same identity hands its arguments and working folder to the
// running instance and ends with 0, before any window.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"

// POSIX leaves this declaration to the program. It carries the variables set with setenv into the
// children.
extern char** environ;

namespace quarvel::framework::testing {
namespace {

namespace fs = std::filesystem;

// Linux resolves this link to the full path of the running test program, so it still works after a
// child has changed its folder.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Starts args[0] in the folder cwd and returns the child's pid, or -1 if the fork failed. The
// argument array is built before the fork, so the child only changes folder and executes.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output inherited from the parent. Codes 90 and 91
    // tell a failed folder change from a failed start.
    if (chdir(cwd.c_str()) != 0) _exit(90);
    execve(argv[0], argv.data(), environ);
    _exit(91);
  }
  return pid;
}

// Polls every 50 ms, so 30 seconds make 600 tries. A child ended by a signal gives 128 plus its
// number, for instance 139 for signal 11.
int wait_exit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A child that overstays is killed and then reaped, so it does not remain as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The body of both starts: the identity and the files come from the environment.
TEST(ChildProcess, Instance) {
  const char* identity = std::getenv("QUARVEL_TEST_IDENTITY");
  const char* ready = std::getenv("QUARVEL_TEST_READY");
  const char* received = std::getenv("QUARVEL_TEST_RECEIVED");
  ASSERT_TRUE(identity && ready && received);
  std::string ready_file = ready, received_file = received;
  // Linux separates the arguments here with NUL bytes, hence the delimiter below. This recovers
  // the full command line, which the test body is not given.
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  auto outcome = run_page(test_context("", {}), [&](Builder& builder) {
    // Runs in the first instance when the second one starts. It writes one argument per line, then
    // the folder, and ends the first instance.
    builder.single_instance(identity, [received_file](const App& app, std::vector<std::string> args, std::string cwd) {
      std::ofstream out(received_file);
      for (const auto& arg : args) out << arg << "\n";
      out << "cwd " << cwd << "\n";
      app.exit(0);
    });
    // The parent waits for this file to exist before it starts the second instance.
    builder.setup([ready_file](const App&) { std::ofstream(ready_file) << "ready\n"; });
  }, 60, args);
  EXPECT_FALSE(outcome.timed_out);
  // Leaves at once with a code the parent can read: a watchdog exit of 3 or a failed build's -2
  // both become 1.
  std::exit(outcome.exit_code == 0 ? 0 : 1);
}

TEST(SingleInstance, SecondStartHandsOverAndEndsWithZero) {
  auto folder = fs::temp_directory_path() / ("quarvel-instance-" + std::to_string(getpid()));
  fs::create_directories(folder / "elsewhere");
  auto ready = folder / "ready", received = folder / "received";
  // Set before the first spawn, because a child receives the environment as it is when it starts.
  // The pid in the identity and the folder keeps parallel runs apart.
  setenv("QUARVEL_TEST_IDENTITY", ("net.quarvel.test.d" + std::to_string(getpid())).c_str(), 1);
  setenv("QUARVEL_TEST_READY", ready.c_str(), 1);
  setenv("QUARVEL_TEST_RECEIVED", received.c_str(), 1);
  auto self = self_path();
  pid_t first = spawn({self, "--gtest_filter=ChildProcess.Instance"}, folder.string());
  // Up to 20 seconds. Without this wait the second start could come before the first has taken the
  // identity.
  for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ready)) << "the first instance did not start";
  pid_t second = spawn({self, "--gtest_filter=ChildProcess.Instance", "--minimized"}, (folder / "elsewhere").string());
  EXPECT_EQ(wait_exit(second, 30), 0);
  // Once the first instance has ended, the received file is closed and complete, so it is read
  // only after this.
  EXPECT_EQ(wait_exit(first, 30), 0);
  std::ifstream in(received);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("--minimized\n"), std::string::npos) << text;
  // The second start ran in a different folder from the first, so this line shows whose folder was
  // handed over.
  EXPECT_NE(text.find("cwd " + (folder / "elsewhere").string() + "\n"), std::string::npos) << text;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quarvel::framework::testing
