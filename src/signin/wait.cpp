/*
 * Carries a sign-in from opening a loopback port to its result. Listening stores the socket and
 * raises the attempt counter; waiting takes the socket out, notes the counter and then looks in
 * turn at the callback slot and at new connections until one of them yields an end. A cancel or a
 * new listen stops a running wait only through the counter, which the loop compares on each pass.
 * The listener lock and the sign-in lock are taken one after the other, never nested.
 */
#include "signin/wait.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/deadline.h"
#include "platform/loopback.h"

namespace storloom::signin {
namespace {

// The most of a request that is read; the request line is all that matters.
constexpr std::size_t kRequestLimit = 8192;

CommandError not_ready(const std::error_code& error) {
  return CommandError::internal(
      "StorLoom could not get ready to finish signing in on this computer.", error.message());
}

CommandError no_listener() {
  return CommandError::unavailable(
      "signin.listener", "StorLoom is not waiting for a sign-in. Start signing in again.");
}

CommandError timed_out() {
  return CommandError::unavailable(
      "signin.timeout",
      "Signing in took too long, so StorLoom stopped waiting. Start signing in again.");
}

CommandError cancelled() {
  return CommandError::unavailable("signin.cancelled", "That sign-in was stopped.");
}

// The end an outcome makes; none for one that lets the wait go on.
std::optional<SignInEnd> end_of(const SignInOutcome& outcome) {
  // The two other outcomes give none, so a stray request or an outdated link does not end the
  // wait.
  if (const auto* success = std::get_if<SignInSuccess>(&outcome)) return *success;
  if (const auto* refusal = std::get_if<SignInRefusal>(&outcome)) return *refusal;
  return std::nullopt;
}

bool holds_blank_line(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Reads one request against a single budget, answers it with its page and closes.
SignInOutcome serve(platform::LoopbackSocket connection,
                    const std::optional<std::string>& expected_state, const SignInConfig& config) {
  // The budget covers the answer as well: if reading used 4800 of 5000 ms, 200 ms remain for
  // writing the page.
  const platform::Deadline budget = platform::Deadline::after(config.read_budget);
  std::string request(kRequestLimit, '\0');
  std::size_t size = 0;
  while (size < kRequestLimit) {
    auto n = connection.read_some(std::span(request).subspan(size), budget);
    // A failed or empty read ends only the reading; what has arrived so far is still classified
    // and answered.
    if (!n || *n == 0) break;
    // The four-byte blank line can be split between two reads, so the search starts three bytes
    // back: with 100 bytes held it begins at 97.
    const std::size_t seen = size >= 3 ? size - 3 : 0;
    size += *n;
    if (holds_blank_line(std::string_view(request).substr(seen, size - seen))) break;
  }
  // Cuts off the zero bytes that filled the unread part of the buffer.
  request.resize(size);

  SignInOutcome outcome = NotSignIn{};
  if (auto target = get_request_target(request)) {
    outcome = classify_target(*target, expected_state);
  }
  // The browser's trouble, not the wait's: a failed write changes nothing.
  (void)connection.write_all(response_for(outcome), budget);
  connection.shutdown_write();
  return outcome;
}

std::expected<SignInEnd, CommandError> wait_on(SignInListener& listener,
                                               platform::LoopbackListener& socket,
                                               std::uint64_t attempt,
                                               const platform::Deadline& deadline,
                                               const std::optional<std::string>& expected_state) {
  const SignInConfig config = listener.config;
  for (;;) {
    if (deadline.passed()) return std::unexpected(timed_out());
    std::optional<std::string> target;
    {
      std::lock_guard lock(listener.sign_in_lock);
      // Compared under the lock that guards the slot. listen raises the counter before it prepares
      // the slot, so a target stored for a newer attempt is not taken by this wait.
      if (listener.attempt.load() != attempt) return std::unexpected(cancelled());
      // Taking the target empties the slot, so it is judged only once even if it does not count.
      target = std::exchange(listener.slot.target, std::nullopt);
    }
    // A target from the callback scheme counts exactly like a request's, but gets no page.
    if (target) {
      if (auto end = end_of(classify_target(*target, expected_state))) return *end;
    }
    // With 20 ms left and a pass of 50 ms this waits 20 ms, so an idle pass does not run beyond
    // the deadline.
    auto connection = socket.accept(std::min(config.pass, deadline.remaining()));
    if (!connection) return std::unexpected(not_ready(connection.error()));
    if (!*connection) continue;
    if (auto end = end_of(serve(std::move(**connection), expected_state, config))) return *end;
  }
}

}  // namespace

std::expected<std::string, CommandError> listen(SignInListener& listener) {
  // Port 0 lets the system choose a free port, which is why the port is read back for the address.
  // Shared state changes only after this succeeds, so a failed listen leaves a running wait alone.
  auto opened = platform::listen_loopback(0);
  if (!opened) return std::unexpected(not_ready(opened.error()));
  const std::uint16_t port = opened->port();

  listener.attempt.fetch_add(1);
  {
    std::lock_guard lock(listener.sign_in_lock);
    listener.slot.waiting = true;
    // A target left from an earlier attempt would otherwise be the first thing the new wait sees.
    listener.slot.target.reset();
  }
  // Declared outside the locked block so that the old socket is closed after the lock is released.
  std::optional<platform::LoopbackListener> replaced;
  {
    std::lock_guard lock(listener.listener_lock);
    replaced = std::exchange(listener.socket, std::move(*opened));
  }
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
}

void cancel(SignInListener& listener) {
  listener.attempt.fetch_add(1);
  {
    std::lock_guard lock(listener.sign_in_lock);
    listener.slot.target.reset();
    listener.slot.waiting = false;
  }
  std::optional<platform::LoopbackListener> dropped;
  {
    std::lock_guard lock(listener.listener_lock);
    dropped = std::exchange(listener.socket, std::nullopt);
  }
}

std::expected<SignInEnd, CommandError> wait(SignInListener& listener, std::int64_t timeout_ms,
                                            const std::optional<std::string>& expected_state) {
  std::optional<platform::LoopbackListener> socket;
  {
    std::lock_guard lock(listener.listener_lock);
    // Taking the socket out gives it to one wait alone; a second wait finds none and is refused
    // until the next listen.
    socket = std::exchange(listener.socket, std::nullopt);
  }
  if (!socket) return std::unexpected(no_listener());
  const std::uint64_t attempt = listener.attempt.load();
  // Too large a time-out saturates to no deadline rather than wrapping into the past.
  const platform::Deadline deadline = platform::Deadline::after_millis(timeout_ms);

  auto result = wait_on(listener, *socket, attempt, deadline, expected_state);

  // A later wait needs a new listen.
  socket.reset();
  {
    std::lock_guard lock(listener.sign_in_lock);
    // If the counter has moved, the slot may already belong to a newer listen, and clearing it
    // would make that sign-in lose its target.
    if (listener.attempt.load() == attempt) {
      listener.slot.waiting = false;
      listener.slot.target.reset();
    }
  }
  return result;
}

}  // namespace storloom::signin
