// Running other programs: posix_spawn of a program named by its path with an argument list, never
// a shell and never a PATH search.
//
// What a child gets:
//   - standard input from /dev/null; standard output and error each on a pipe the parent reads
//     (or /dev/null in the "start and don't wait" mode, where nobody reads);
//   - no other descriptor of the parent: everything from 3 up is closed in the child, whatever
//     its close-on-exec flag, so a descriptor another thread opened without the flag never leaks;
//   - every signal at its default action and an empty signal mask (the parent ignores SIGPIPE);
//   - the parent's environment and working folder, unless the options name others.
//
// Children are reaped by their own pid only. Nothing here ignores SIGCHLD or waits for "any
// child" (waitpid(-1)): either would take the exit status of a child that another part of the
// process (or a test) waits for.
//
// Thread safety: a ChildProcess belongs to one thread at a time; starting children is safe from
// any thread. No call throws.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/regular_file.h"

namespace storloom::platform {

// What to start. Grows with the callers' needs; every member's default is the plain case.
struct ChildOptions {
  // The program, by absolute path (it becomes argv[0]).
  std::filesystem::path program;
  // argv[1], argv[2], ...
  std::vector<std::string> arguments;
  // A process group of its own, whose id is the child's pid, so one signal reaches everything
  // the child starts.
  bool new_process_group = false;
  // The child's working folder; empty: the parent's.
  std::filesystem::path working_folder;
  // The child's whole environment as "NAME=value" entries; none: the parent's.
  std::optional<std::vector<std::string>> environment;
  // A descriptor of the parent's that becomes the child's standard output and error (both on
  // the same open file); -1: pipes (start) or /dev/null (start_detached). The caller keeps it.
  int output_file = -1;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool core_dumped = false;

  bool success() const { return code == 0; }
};

class ChildProcess {
 public:
  // Starts the program with its output and error output on pipes.
  static std::expected<ChildProcess, std::error_code> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet waited for is killed (SIGKILL) and reaped, so none is left as a zombie.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and error; the caller may take them to read on
  // another thread (an empty Descriptor once taken).
  fs::Descriptor& output() { return output_; }
  fs::Descriptor& error_output() { return error_; }

  // Sends a signal; a child already waited for is not signalled again.
  std::error_code kill(int signal = SIGKILL);
  // Sends a signal to the child's process group (new_process_group), never after the child was
  // reaped: until then its pid, and so the group's id, cannot be handed to another process.
  std::error_code kill_group(int signal = SIGKILL);
  // Whether the child has ended, asked without waiting and without reaping it (the status stays
  // for wait()). An error when the system cannot say.
  std::expected<bool, std::error_code> has_ended() const;
  // Whether wait() has answered.
  bool reaped() const { return status_.has_value(); }
  // Waits for the child to end (retrying on EINTR). Only once: later calls answer the same
  // status.
  std::expected<ExitStatus, std::error_code> wait();

 private:
  ChildProcess(pid_t pid, fs::Descriptor output, fs::Descriptor error);
  void finish();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  fs::Descriptor output_;
  fs::Descriptor error_;
};

// "Start and don't wait": starts the program with its output and error output on /dev/null and
// hands its pid back at once; a detached thread waits for exactly that pid, so the child never
// stays a zombie. The caller must not wait for the pid itself.
std::expected<pid_t, std::error_code> start_detached(const ChildOptions& options);

// The status as the system library words it: "exit status: 3", "signal: 9 (SIGKILL)", with
// " (core dumped)" when the system wrote a core file.
std::string describe(const ExitStatus& status);

// Reads a descriptor to its end, EINTR retried; the bytes read so far stay in `out` on failure.
std::error_code read_to_end(int fd, std::string& out);

}  // namespace storloom::platform
