// Process start: what the process does before anything else, and the start-up thread with a
// large stack.
//
// prepare_process runs once, first thing on the main thread. run_with_stack may run from any
// thread; it joins the thread it starts before it returns.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace storloom::shell {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Reopens each closed standard stream on /dev/null (so that the next file opened cannot become
// "standard error" by accident) and ignores SIGPIPE (a write to a closed pipe or socket then fails
// with EPIPE instead of ending the process). The thread keeps the name the system gave it, the
// program's, which is the one ps, top and pgrep show for the process.
void prepare_process();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. Fails with
// "unable to create thread with 8MiB stack: <system error>" (the size as given) when the thread
// cannot be made; an exception thrown by `body` is caught on that thread and answered as
// `body_failed` set to its text.
struct StackThreadFailure {
  std::string text;
  bool body_failed = false;
};
std::expected<void, StackThreadFailure> run_with_stack(std::size_t stack_bytes,
                                                       const std::function<void()>& body);

// Closes every descriptor from `lowest` up. Async-signal-safe: meant for a child between fork
// and exec, since libraries we do not control open descriptors without close-on-exec.
void close_descriptors_from(int lowest);

}  // namespace storloom::shell
