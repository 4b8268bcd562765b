#include "commands/signin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "framework/command_context.h"
#include "platform/deadline.h"
#include "platform/loopback.h"
#include "signin/listener.h"
#include "signin/request.h"

namespace storloom::commands {
namespace {

using signin::SignInListener;
using signin::SignInOutcome;
using signin::SignInRefusal;
using signin::SignInSuccess;

constexpr std::int64_t kDefaultTimeoutMs = 300000;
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

// The wait's answer for an outcome that ends it; none for one that lets it go on.
std::optional<json::Value> answer_for(const SignInOutcome& outcome) {
  if (const auto* success = std::get_if<SignInSuccess>(&outcome)) {
    return json::Value{{"code", success->code}, {"state", success->state}};
  }
  if (const auto* refusal = std::get_if<SignInRefusal>(&outcome)) {
    return json::Value{{"error", refusal->error},
                       {"description", refusal->description ? json::Value(*refusal->description)
                                                            : json::Value(nullptr)}};
  }
  return std::nullopt;
}

bool holds_blank_line(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Reads one request against a single budget, answers it with its page and closes.
SignInOutcome serve(platform::LoopbackSocket connection,
                    const std::optional<std::string>& expected_state,
                    const signin::SignInConfig& config) {
  const platform::Deadline budget = platform::Deadline::after(config.read_budget);
  std::string request(kRequestLimit, '\0');
  std::size_t size = 0;
  while (size < kRequestLimit) {
    auto n = connection.read_some(std::span(request).subspan(size), budget);
    if (!n || *n == 0) break;
    const std::size_t seen = size >= 3 ? size - 3 : 0;
    size += *n;
    if (holds_blank_line(std::string_view(request).substr(seen, size - seen))) break;
  }
  request.resize(size);

  SignInOutcome outcome = signin::NotSignIn{};
  if (auto target = signin::get_request_target(request)) {
    outcome = signin::classify_target(*target, expected_state);
  }
  // The browser's trouble, not the wait's: a failed write changes nothing.
  (void)connection.write_all(signin::response_for(outcome), budget);
  connection.shutdown_write();
  return outcome;
}

std::expected<json::Value, CommandError> wait_on(SignInListener& listener,
                                                 platform::LoopbackListener& socket,
                                                 std::uint64_t attempt,
                                                 const platform::Deadline& deadline,
                                                 const std::optional<std::string>& expected_state) {
  const signin::SignInConfig config = listener.config;
  for (;;) {
    if (deadline.passed()) return std::unexpected(timed_out());
    std::optional<std::string> target;
    {
      std::lock_guard lock(listener.sign_in_lock);
      if (listener.attempt.load() != attempt) return std::unexpected(cancelled());
      target = std::exchange(listener.slot.target, std::nullopt);
    }
    // A target from the callback scheme counts exactly like a request's, but gets no page.
    if (target) {
      if (auto answer = answer_for(signin::classify_target(*target, expected_state))) {
        return *answer;
      }
    }
    auto connection = socket.accept(std::min(config.pass, deadline.remaining()));
    if (!connection) return std::unexpected(not_ready(connection.error()));
    if (!*connection) continue;
    if (auto answer = answer_for(serve(std::move(**connection), expected_state, config))) {
      return *answer;
    }
  }
}

}  // namespace

std::expected<json::Value, CommandError> signin_listen_command(framework::CommandContext& context) {
  auto& listener = context.state<SignInListener>("listener");
  auto opened = platform::listen_loopback(0);
  if (!opened) return std::unexpected(not_ready(opened.error()));
  const std::uint16_t port = opened->port();

  listener.attempt.fetch_add(1);
  {
    std::lock_guard lock(listener.sign_in_lock);
    listener.slot.waiting = true;
    listener.slot.target.reset();
  }
  std::optional<platform::LoopbackListener> replaced;
  {
    std::lock_guard lock(listener.listener_lock);
    replaced = std::exchange(listener.socket, std::move(*opened));
  }
  return json::Value{{"redirectUri", "http://127.0.0.1:" + std::to_string(port) + "/callback"}};
}

std::expected<json::Value, CommandError> signin_cancel_command(framework::CommandContext& context) {
  auto& listener = context.state<SignInListener>("listener");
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
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> signin_wait_command(framework::CommandContext& context) {
  auto& listener = context.state<SignInListener>("listener");
  std::optional<platform::LoopbackListener> socket;
  {
    std::lock_guard lock(listener.listener_lock);
    socket = std::exchange(listener.socket, std::nullopt);
  }
  if (!socket) return std::unexpected(no_listener());
  const std::uint64_t attempt = listener.attempt.load();
  // Too large a time-out saturates to no deadline rather than wrapping into the past.
  const platform::Deadline deadline = platform::Deadline::after_millis(
      context.optional_number("timeoutMs").value_or(kDefaultTimeoutMs));

  auto result =
      wait_on(listener, *socket, attempt, deadline, context.optional_text("expectedState"));

  // A later wait needs a new listen.
  socket.reset();
  {
    std::lock_guard lock(listener.sign_in_lock);
    if (listener.attempt.load() == attempt) {
      listener.slot.waiting = false;
      listener.slot.target.reset();
    }
  }
  return result;
}

}  // namespace storloom::commands
