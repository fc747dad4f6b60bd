// The one way this project starts a child program. A program is started by absolute
// path with an argument vector (never through a shell), with standard input empty,
// standard output and standard error on pipes, in a process group of its own and
// without the parent's other open descriptors.
//
// Three forms:
// - run_hidden: runs a system tool to its end and collects its output; past the
//   deadline the whole process group is killed (the interception checks and the
//   stand-in sidecar use it for certutil and gsettings). The deadline is 30 s unless
//   the caller gives another.
// - ChildProcess::spawn: starts a program whose output lines and end arrive as events
//   (the protection switch runs the sidecar this way, the desktop shell its window
//   program, which also gets one socket of the agent's as its descriptor 3). Dropping the handle lets go of
//   the child without killing it: its pipes keep being drained and it is always
//   reaped, so it neither blocks on a full pipe nor stays a zombie.
// - spawn_detached: starts a program and lets go of it at once (connect opens the
//   user's browser this way): a session of its own, all three standard streams on
//   /dev/null, never waited for and never a zombie.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/result.h"

namespace kv::process {

struct HiddenResult {
  // True only when the program ran to its end by itself with exit code 0.
  bool success = false;
  // Standard output, then standard error, then the error text of a failed start or a
  // timeout.
  std::string output;
  // How it ended, for callers that report it: the exit code, or the signal that ended
  // it; neither when it could not be started or overran its deadline (`timed_out`).
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;
};

inline constexpr std::chrono::seconds kHiddenDeadline{30};

HiddenResult run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline = kHiddenDeadline);

// The text noted when a tool overran its deadline and was killed.
std::string timeout_text(const std::filesystem::path& program, const std::vector<std::string>& args,
                         long long seconds);

// Starts `program` with `args` detached from the agent (see above). Succeeds once the
// program has been executed; the error is the system's text for a failed start.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Where `name` is found as a shell would find a command: a name with a "/" as it is
// (made absolute), else the first executable file of that name in the folders of PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Terminated;
  // A whole line with its line ending (the last line may lack one); the error text.
  std::string text;
  // Terminated: the exit code, none when a signal ended the program.
  std::optional<int> exit_code;
};

struct SpawnOptions {
  // A descriptor of ours that the child finds open as its descriptor 3 (the agent's
  // private socket to its window program); none when negative.
  int pass_fd = -1;
};

class ChildProcess {
 public:
  struct Shared;

  // Starts `program` with `args`. The error is the system's text for a failed start
  // (program missing, not executable, ...).
  static Result<std::unique_ptr<ChildProcess>> spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, SpawnOptions options = {});

  ~ChildProcess();  // lets go; never kills
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;

  // The next event, waiting at most `timeout`; none when nothing arrived in time or
  // the stream has ended (Terminated and both pipes closed, all events taken).
  std::optional<ChildEvent> next_event(std::chrono::milliseconds timeout);
  bool finished() const;

 private:
  explicit ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace kv::process
