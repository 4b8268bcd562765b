/*
 * Spawns a child with piped input and output, optionally kills it a set time after it is ready,
 * and reports how it ended. One poll loop serves both as the reader of the output and as the timer
 * for the kill. The random loop first measures an undisturbed run, then draws its kill moments
 * from that length, so the measuring run has to succeed before a round starts.
 */
#include "support/kill_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

extern char** environ;

namespace storloom::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Names are compared up to the first '='. An inherited entry that `added` names again is dropped,
// so the child does not see two values for it.
std::vector<std::string> merged_environment(const std::vector<std::string>& added) {
  std::vector<std::string> out;
  auto name_of = [](const std::string& pair) { return pair.substr(0, pair.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string pair = *e;
    bool replaced = false;
    for (const std::string& add : added) replaced = replaced || name_of(add) == name_of(pair);
    if (!replaced) out.push_back(pair);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

// The result points into `texts`, which must outlive it and stay unchanged; the closing nullptr is
// what posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ChildEnd run(const Child& child, std::optional<std::chrono::microseconds> kill_after) {
  ChildEnd end;
  int in[2], out[2];
  // O_CLOEXEC keeps the child from inheriting the parent's ends. If it held the write end of its
  // own input, it would never read end of file there. The copies dup2 makes on 0 and 1 stay open
  // across exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return end;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = child.argv;
  std::vector<std::string> environment = merged_environment(child.environment);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers(argv).data(),
                                    pointers(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(spawned);
    ::close(in[1]);
    ::close(out[0]);
    return end;
  }
  // The input is small: one or a few requests fit the pipe.
  std::size_t written = 0;
  while (written < child.input.size()) {
    const ssize_t n = ::write(in[1], child.input.data() + written, child.input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  std::optional<Clock::time_point> ready;
  if (child.ready.empty()) ready = Clock::now();
  bool open = true;
  while (open) {
    int wait_ms = -1;
    // Before `ready` is seen there is no deadline, so a child that never prints its text is not
    // killed.
    if (ready && kill_after && !end.killed) {
      // Rounds down to whole milliseconds: with 2.7 ms left this gives 2 and the poll waits 3,
      // which passes the deadline; with less than 1 ms left the kill comes at once.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ready + *kill_after -
                                                                              Clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        end.killed = true;
      } else {
        wait_ms = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, end.killed ? -1 : wait_ms) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file means that no process holds the write end any more. After a kill the loop still
    // runs to this point, so output already in the pipe is kept.
    if (n <= 0) {
      open = n < 0 && errno == EINTR;
      continue;
    }
    end.output.append(buffer, static_cast<std::size_t>(n));
    // Searches the whole output, since the text may arrive split over two reads.
    if (!ready && end.output.find(child.ready) != std::string::npos) ready = Clock::now();
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child may have exited just before the signal reached it, so the wait status decides, not
  // the fact that a kill was sent. Death by another signal leaves `killed` false and `status` at
  // -1.
  if (WIFEXITED(status)) {
    end.status = WEXITSTATUS(status);
    end.killed = false;
  } else {
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  end.ran = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                  ready.value_or(Clock::now()));
  return end;
}

}  // namespace

int kill_rounds() {
  // Text that is no number counts as 0 and is raised to 1; an unset or empty variable gives 8.
  if (const char* rounds = std::getenv("STORLOOM_KILL_ROUNDS"); rounds && *rounds) {
    return std::max(1, std::atoi(rounds));
  }
  return 8;
}

ChildEnd run_child(const Child& child) { return run(child, std::nullopt); }

ChildEnd run_child_killed(const Child& child, std::chrono::microseconds after) {
  return run(child, after);
}

void kill_loop(const std::function<Child(int round)>& child,
               const std::function<void(int round, const ChildEnd& end)>& check) {
  const ChildEnd measured = run_child(child(0));
  ASSERT_EQ(measured.status, 0) << measured.output;
  // At least 1000 us, so the remainder below never divides by zero. A measured 40000 us gives
  // moments from 0 to 39999.
  const auto span = std::max<std::int64_t>(measured.ran.count(), 1000);
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  for (int round = 1; round <= kill_rounds(); ++round) {
    const std::chrono::microseconds after(random() % span);
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed) +
                 ", killed after " + std::to_string(after.count()) + " us");
    const ChildEnd end = run_child_killed(child(round), after);
    check(round, end);
    // A fatal assertion in `check` returns only from `check`; this stops the remaining rounds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace storloom::testing
