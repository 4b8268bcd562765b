/*
 * Starts real programs and checks what a parent can rely on: separate output streams, exact
 * arguments, a clean set of descriptors and signals, and children that leave no zombies. Most
 * tests go through run, which starts a child, drains both streams and waits for its status. Those
 * on killing, dropping and detaching hold the child themselves and look at its state through
 * waitpid or /proc, so they depend on Linux.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace storloom::platform {
namespace {

ChildOptions shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

struct Outcome {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Output is drained to its end before the error stream is read, so a script given here must write
// less to stderr than a pipe holds, or both sides would wait for each other. The reads report an
// error as true, hence EXPECT_FALSE.
Outcome run(const ChildOptions& options) {
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return {};
  Outcome outcome;
  EXPECT_FALSE(read_to_end(child->output().get(), outcome.out));
  EXPECT_FALSE(read_to_end(child->error_output().get(), outcome.err));
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  if (status) outcome.status = *status;
  return outcome;
}

// The process state letter of /proc/PID/stat ('Z' for a zombie), or 0 once the pid is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The program name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the end. In "12 (a) b) S 1" the state is two characters after the last ")".
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Polls for a state with a generous bound: the wait is the behaviour, not its speed.
bool wait_for_state(pid_t pid, char wanted) {
  // 2000 polls of 10 ms give about 20 seconds. A wanted state of 0 waits until the pid is gone.
  for (int i = 0; i < 2000; ++i) {
    if (process_state(pid) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, OutputErrorAndExitStatusComeBackApart) {
  Outcome outcome = run(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(outcome.out, "out");
  EXPECT_EQ(outcome.err, "err");
  EXPECT_EQ(outcome.status.code, 3);
  EXPECT_FALSE(outcome.status.signal);
}

TEST(ChildProcess, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  Outcome outcome = run({"/usr/bin/printf", {"%s|", "a b", "$HOME", "*", "'q'"}});
  // printf repeats its format for each argument, so the bars show where each one ended. A shell
  // would have expanded $HOME and *.
  EXPECT_EQ(outcome.out, "a b|$HOME|*|'q'|");
  EXPECT_TRUE(outcome.status.success());
}

TEST(ChildProcess, InputIsEmpty) {
  // cat ends only at the end of its input, so an inherited open input could keep this test
  // waiting.
  Outcome outcome = run({"/bin/cat", {}});
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.status.success());
}

TEST(ChildProcess, InheritsNoOtherDescriptor) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 never carries close-on-exec over to the copy, so 57 would pass through an exec unless it
  // is closed on purpose.
  ASSERT_EQ(::dup2(fd, 57), 57);
  Outcome outcome =
      run(shell("[ -e /proc/$$/fd/57 ] && echo leaked; [ -e /proc/$$/fd/2 ] && echo 2"));
  ::close(57);
  ::close(fd);
  EXPECT_EQ(outcome.out, "2\n");
}

TEST(ChildProcess, SignalsAreAtTheirDefaultsAndUnblocked) {
  // The test ignores one signal and blocks another; the child must die of both.
  struct sigaction ignore {};
  struct sigaction old {};
  // Ignored signals and the blocked mask both survive an exec, so the child has to be given fresh
  // ones.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // If the signal were still ignored or blocked, the shell would go on to "exit 0" and no signal
  // would be reported.
  Outcome ignored = run(shell("kill -USR1 $$; exit 0"));
  Outcome blocked = run(shell("kill -USR2 $$; exit 0"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(ignored.status.signal, SIGUSR1);
  EXPECT_EQ(blocked.status.signal, SIGUSR2);
}

TEST(ChildProcess, KillEndsTheChildAndWaitAnswersTheSignal) {
  auto child = ChildProcess::start({"/bin/sleep", {"60"}});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // Waiting again answers the same status; the pid is not signalled after its reaping.
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  EXPECT_FALSE(child->kill());
}

TEST(ChildProcess, DroppingAChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start({"/bin/sleep", {"60"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  int raw = 0;
  // ECHILD means that this process has no such child any more: it was already reaped when the
  // object was dropped.
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildProcess, AMissingProgramIsAFailureToStart) {
  auto child = ChildProcess::start({"/nonexistent/program", {}});
  ASSERT_FALSE(child);
  // The failed exec is reported by start itself, not as an exit status of a child.
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(start_detached({"/nonexistent/program", {}}));
}

TEST(ChildProcess, ADetachedChildIsReapedWhileAnotherChildKeepsItsStatus) {
  // Another child of this process has ended and waits, as a zombie, for its own waitpid.
  auto other = ChildProcess::start(shell("exit 7"));
  ASSERT_TRUE(other);
  // The zombie must be there before the detached child starts: a reaper waiting for any child
  // could then take its status too.
  ASSERT_TRUE(wait_for_state(other->pid(), 'Z'));

  auto detached = start_detached(shell("printf noise; printf noise >&2"));
  ASSERT_TRUE(detached) << detached.error().message();
  EXPECT_TRUE(wait_for_state(*detached, 0)) << "the detached child stayed a zombie";

  EXPECT_EQ(process_state(other->pid()), 'Z');
  auto status = other->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 7);
}

}  // namespace
}  // namespace storloom::platform
