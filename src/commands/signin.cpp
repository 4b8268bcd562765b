/*
 * Carries a browser sign-in through one shared SignInListener, which is all the three commands
 * have in common. Listening comes first, because it yields the redirect address the browser needs;
 * waiting then blocks until an outcome arrives. A refused sign-in is an ordinary answer, while a
 * failure of the wait itself is a command error.
 */
#include "commands/signin.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "framework/command_context.h"
#include "signin/listener.h"
#include "signin/wait.h"

namespace storloom::commands {
namespace {

using signin::SignInListener;

// In milliseconds: 300000 / 1000 is 300 seconds, or five minutes, used when the request has no
// timeoutMs.
constexpr std::int64_t kDefaultTimeoutMs = 300000;

json::Value answer_for(const signin::SignInSuccess& success) {
  return json::Value{{"code", success.code}, {"state", success.state}};
}

// A missing description is sent as null, so the key is present in each refusal.
json::Value answer_for(const signin::SignInRefusal& refusal) {
  return json::Value{{"error", refusal.error},
                     {"description", refusal.description ? json::Value(*refusal.description)
                                                         : json::Value(nullptr)}};
}

}  // namespace

std::expected<json::Value, CommandError> signin_listen_command(framework::CommandContext& context) {
  auto redirect = signin::listen(context.state<SignInListener>("listener"));
  if (!redirect) return std::unexpected(std::move(redirect.error()));
  return json::Value{{"redirectUri", std::move(*redirect)}};
}

std::expected<json::Value, CommandError> signin_cancel_command(framework::CommandContext& context) {
  signin::cancel(context.state<SignInListener>("listener"));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> signin_wait_command(framework::CommandContext& context) {
  auto end = signin::wait(context.state<SignInListener>("listener"),
                          context.optional_number("timeoutMs").value_or(kDefaultTimeoutMs),
                          context.optional_text("expectedState"));
  if (!end) return std::unexpected(std::move(end.error()));
  // The type held by the variant picks the answer_for overload; an outcome type without a matching
  // overload stops the build here.
  return std::visit([](const auto& ended) { return answer_for(ended); }, *end);
}

}  // namespace storloom::commands
