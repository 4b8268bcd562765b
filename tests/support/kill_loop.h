// Killing a child process with SIGKILL at random moments, round after round, for the tests of
// what a crash leaves behind (publish, restore, backups, studio files).
//
// STORLOOM_KILL_ROUNDS sets the number of rounds (8 by default, for CI; raise it by hand). Each
// test sizes its project so that the default rounds take under a minute on 8 idle cores, and its
// ctest TIMEOUT says what it expects. Each round's moment is drawn from a seed printed in the
// test's trace, so a failing round can be told apart. No timing is asserted: a child that ends
// before its moment is simply not killed.
//
// Not thread-safe: one loop at a time per test process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace storloom::testing {

// STORLOOM_KILL_ROUNDS, else 8.
int kill_rounds();

struct Child {
  std::vector<std::string> argv;
  // NAME=VALUE, added to (or replacing in) this process's environment.
  std::vector<std::string> environment;
  // Written to its standard input, which is then closed.
  std::string input;
  // When not empty: the moment of a kill is counted from the first time the child's standard
  // output holds this text (its start-up is not what the test is about).
  std::string ready;
};

struct ChildEnd {
  // SIGKILL ended it.
  bool killed = false;
  // Its exit status when it ended by itself (-1 otherwise).
  int status = -1;
  // Everything it wrote to standard output (standard error is dropped).
  std::string output;
  // From `ready` (or the start) to its end.
  std::chrono::microseconds ran{0};
};

// Runs the child to its end.
ChildEnd run_child(const Child& child);
// Runs the child and kills it `after` its ready moment unless it ended before.
ChildEnd run_child_killed(const Child& child, std::chrono::microseconds after);

// Runs `child(round)` once to its end to learn how long it takes, then for each round kills
// `child(round)` at a random moment within that time and calls `check(round, end)`.
void kill_loop(const std::function<Child(int round)>& child,
               const std::function<void(int round, const ChildEnd& end)>& check);

}  // namespace storloom::testing
