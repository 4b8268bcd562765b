/*
 * Starts programs with posix_spawn, follows a child until its status is collected, and reads
 * descriptors to their end. Both ways of starting go through spawn, which prepares signals,
 * descriptors, folder, arguments and environment before its one posix_spawn call. ChildProcess
 * pairs the pid with a cached status: once the child is reaped its number may pass to another
 * process, so the methods that use the pid look at the status first. start_detached keeps no such
 * object and leaves the reaping to a thread.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace storloom::platform {
namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// The spawn attributes and file actions, released on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Each result is remembered on its own, because destroying an object whose init failed is
    // undefined.
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ready() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Where the child's standard output and error go.
enum class Outputs { kPipes, kNull };

// Both descriptors stay empty unless spawn made pipes; with Outputs::kNull or an output_file there
// is nothing for the parent to read.
struct Started {
  pid_t pid = -1;
  fs::Descriptor output;
  fs::Descriptor error;
};

std::expected<std::array<fs::Descriptor, 2>, std::error_code> make_pipe() {
  int ends[2];
  // O_CLOEXEC is set in the same call that makes the pipe, so a program started by another thread
  // meanwhile cannot inherit an end. A stray copy of the write end would keep the reader from ever
  // seeing the end.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return std::array<fs::Descriptor, 2>{fs::Descriptor(ends[0]), fs::Descriptor(ends[1])};
}

std::expected<Started, std::error_code> spawn(const ChildOptions& options, Outputs outputs) {
  SpawnSetup setup;
  if (!setup.ready()) return std::unexpected(errno_code(ENOMEM));

  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // These functions return the error number and leave errno alone. rc carries it along: after the
  // first failure the later steps are skipped and one check reports it.
  int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  // The signal defaults and the mask set above take effect only if their flags are set as well.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::array<fs::Descriptor, 2> out_pipe;
  std::array<fs::Descriptor, 2> err_pipe;
  posix_spawn_file_actions_t* actions = setup.actions();
  rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A given output_file takes precedence over either mode, so a ChildProcess started with one has
  // no output to read.
  if (options.output_file >= 0) {
    if (rc == 0)
      rc = ::posix_spawn_file_actions_adddup2(actions, options.output_file, STDOUT_FILENO);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_adddup2(actions, options.output_file, STDERR_FILENO);
  } else if (outputs == Outputs::kPipes) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    out_pipe = std::move(*out);
    err_pipe = std::move(*err);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, out_pipe[1].get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, err_pipe[1].get(), STDERR_FILENO);
  } else {
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  if (rc == 0 && !options.working_folder.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions, options.working_folder.c_str());
  }
  // The child performs the actions in the order they were added. This one comes last because the
  // dup2 steps still need their source descriptors open.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::vector<std::string> texts;
  texts.reserve(options.arguments.size() + 1);
  texts.push_back(options.program.string());
  texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  // The pointers are taken once texts is complete, since growing it afterwards could move the
  // strings and leave argv dangling. Two arguments give four entries: the program, both arguments
  // and the closing null.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (options.environment) {
    // Copied because envp needs writable characters and the options are const. An empty list gives
    // the child an empty environment, unlike no list, which passes on environ.
    variables = *options.environment;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, texts.front().c_str(), actions, setup.attr(), argv.data(),
                     options.environment ? envp.data() : environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  // The write ends belong to the child now; closing ours lets the reads see the end.
  out_pipe[1].reset();
  err_pipe[1].reset();
  return Started{pid, std::move(out_pipe[0]), std::move(err_pipe[0])};
}

std::expected<ExitStatus, std::error_code> wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  // Without WUNTRACED a merely stopped child does not end the wait, so what is not a death by
  // signal is an exit with a code.
  if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw), WCOREDUMP(raw) != 0};
  return ExitStatus{WEXITSTATUS(raw), std::nullopt};
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, fs::Descriptor output, fs::Descriptor error)
    : pid_(pid), output_(std::move(output)), error_(std::move(error)) {}

// The source is left with pid -1 and no status, so its destructor cannot kill the child that now
// belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be killed and reaped before its pid is overwritten, or nothing
    // could wait for it any more.
    finish();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { finish(); }

void ChildProcess::finish() {
  output_.reset();
  error_.reset();
  // The kill must precede the wait, which would otherwise block until the child ended by itself. A
  // child already reaped or moved away is left alone.
  if (pid_ > 0 && !status_) {
    (void)kill(SIGKILL);
    (void)wait();
  }
  pid_ = -1;
}

std::expected<ChildProcess, std::error_code> ChildProcess::start(const ChildOptions& options) {
  auto started = spawn(options, Outputs::kPipes);
  if (!started) return std::unexpected(started.error());
  return ChildProcess(started->pid, std::move(started->output), std::move(started->error));
}

std::error_code ChildProcess::kill(int signal) {
  // Answers success although nothing is sent, so the caller cannot tell this case from a delivered
  // signal.
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, signal) != 0) return errno_code(errno);
  return {};
}

std::error_code ChildProcess::kill_group(int signal) {
  // Group ids 0 and 1 would mean "our own group" and init's.
  if (pid_ < 2 || status_) return {};
  if (::killpg(pid_, signal) != 0) return errno_code(errno);
  return {};
}

std::expected<bool, std::error_code> ChildProcess::has_ended() const {
  if (status_) return true;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  siginfo_t info{};
  // WNOWAIT leaves the child waitable: its pid stays reserved, and a later wait still collects the
  // status.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  // WNOHANG with nothing to report leaves si_pid at 0.
  return info.si_pid != 0;
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  auto status = wait_for(pid_);
  // A failure is not stored, so the next call asks the system again.
  if (status) status_ = *status;
  return status;
}

std::expected<pid_t, std::error_code> start_detached(const ChildOptions& options) {
  auto started = spawn(options, Outputs::kNull);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  try {
    // The pid is captured by value because the thread can outlive this call.
    std::thread([pid] { (void)wait_for(pid); }).detach();
  } catch (const std::exception&) {
    // Without a thread to reap it the child would stay a zombie: wait for it here instead.
    (void)wait_for(pid);
  }
  return pid;
}

std::string describe(const ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (!status.signal) return "unknown status";
  std::string text = "signal: " + std::to_string(*status.signal);
  // sigabbrev_np gives the name without its prefix, KILL for 9, and null for a number it does not
  // know, which then stands alone.
  if (const char* name = ::sigabbrev_np(*status.signal)) text += std::string(" (SIG") + name + ")";
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

std::error_code read_to_end(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // On a pipe this comes only when all write ends are closed, including copies held by programs
    // the child started.
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace storloom::platform
