// Running games: the process table, the spawned child, and the watch task that books a run.
// The launcher's own operations for playing (play, start, ended, stop, write_session, ...)
// are declared in launcher.hpp and defined in play.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarvel/core/error.hpp"
#include "quarvel/core/library.hpp"

namespace quarvel::core {
class Launcher;
}

namespace quarvel::core::play {

// One process-table entry, read afresh.
struct ProcessEntry {
  bool zombie = false;      // ended but not yet reaped
  std::uint64_t start = 0;  // whole seconds since the Unix epoch
};

// The system's process table and its kill. The default one reads /proc and sends signals;
// tests put one in place.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<ProcessEntry> entry(std::uint32_t pid);
  // SIGKILL, to the process's group when the process leads it, else to the process alone;
  // whether it was delivered is not looked at.
  virtual void kill(std::uint32_t pid);
};

ProcessTable& process_table();

// Puts `replacement` in place of the process table for the guard's lifetime (tests only).
class UseProcessTable {
 public:
  explicit UseProcessTable(ProcessTable& replacement);
  ~UseProcessTable();
  UseProcessTable(const UseProcessTable&) = delete;
  UseProcessTable& operator=(const UseProcessTable&) = delete;

 private:
  ProcessTable* previous_;
};

// The live process's start time; none when there is no entry or it is a zombie.
std::optional<std::uint64_t> process_start(std::uint32_t pid);

// Whether the recorded process still runs: same pid, and a recorded start of 0 or one
// within 2 s of the live one.
bool alive(const Running& record);

// Kills the recorded process when the process table shows it with a start time within 2 s of
// the recorded, non-zero one.
void kill_recorded(const Running& record);

// What a program is started as: no shell, arguments in order, a working folder, the
// launcher's environment with QUARVEL_SESSION set to `session` or removed.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path folder;
  std::optional<std::filesystem::path> session;
};

// Records which signals the process was started with not ignored. Libraries ignore some of
// them later (SIGPIPE); a game gets those back at their defaults. Called first thing in main;
// until it is, a game keeps what the launcher ignores.
void keep_start_signals();

// Puts the signals back as keep_start_signals found them, for a program image that this process
// starts in itself next (an exec keeps what is ignored): one ignored since gets its default in
// the new image, one ignored at start is ignored again. Nothing before keep_start_signals ran.
void restore_start_signals();

// Spawns the command in a session of its own, with no descriptor above 2 inherited, no signal
// blocked and the signal dispositions that keep_start_signals recorded; the child's pid, or
// CoreError::Io.
Result<pid_t> spawn(const Command& command);

// What a watch task waits on.
struct Watched {
  // A process this launcher spawned: waiting on it reaps it.
  struct Child {
    pid_t pid = 0;
  };
  // A process of an earlier run, re-attached: its end is seen in the process table.
  struct Attached {
    Running record;
  };
  std::variant<Child, Attached> value;

  // Returns once the process has ended; a failed wait counts as the end.
  void exited(std::chrono::milliseconds exit_poll) const;
};

struct Durations {
  std::chrono::milliseconds session_refresh{};
  std::chrono::milliseconds heartbeat{};
  std::chrono::milliseconds exit_poll{};
};

// The watch task: refreshes the session file and the heartbeat while the game runs, and
// books the run at its end. Holds the launcher only weakly; ends only when the process has.
void watch(std::weak_ptr<Launcher> launcher, std::string game, GameDir folder, Watched watched,
           Running record, Durations durations);

}  // namespace quarvel::core::play
