// The sign-in redirect as the browser sends it: the request target's classification and the
// small fixed pages the listener answers with. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace storloom::signin {

// The redirect's path.
inline constexpr std::string_view kCallbackPath = "/callback";

struct SignInSuccess {
  std::string code;
  std::string state;
};
struct SignInRefusal {
  std::string error;
  std::optional<std::string> description;
  std::optional<std::string> state;  // only when present and not empty
};
// Not a sign-in request at all.
struct NotSignIn {};
// A success or refusal that does not carry the state the wait expects.
struct OtherSignIn {};

using SignInOutcome = std::variant<NotSignIn, OtherSignIn, SignInSuccess, SignInRefusal>;

// Classifies a request target ("/callback?code=..."): the path must be exactly /callback; the
// query's values are form-decoded and must be UTF-8. With `expected_state`, a success counts
// only with that state and a refusal only with a state equal to it; one that does not count is
// OtherSignIn.
SignInOutcome classify_target(std::string_view target,
                              const std::optional<std::string>& expected_state);

// The request's target when its first line is a GET ("GET", one space, the target, ...), read
// from the bytes that arrived (decoded with invalid sequences replaced). None otherwise.
std::optional<std::string> get_request_target(std::string_view request_bytes);

// The whole HTTP response (status line, headers and page) for an outcome.
std::string response_for(const SignInOutcome& outcome);

}  // namespace storloom::signin
