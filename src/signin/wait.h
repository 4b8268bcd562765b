// The sign-in listener at work: opening a loopback listener for the browser's sign-in redirect,
// dropping it, and waiting on it for the redirect (or a target the callback scheme handed over).
//
// listen and cancel never block; a wait blocks for its whole length, looking at the listener, the
// attempt counter and the callback slot once a pass (SignInConfig::pass) and reading each
// connection against one budget (SignInConfig::read_budget). No code, state or query is ever
// logged or put into an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "error/command_error.h"
#include "signin/listener.h"
#include "signin/request.h"

namespace storloom::signin {

// What ends a wait: the browser's success or its refusal.
using SignInEnd = std::variant<SignInSuccess, SignInRefusal>;

// Opens a fresh listener, replacing (and closing) any earlier one, and ends a running wait as
// cancelled. The redirect address: "http://127.0.0.1:<port>/callback".
std::expected<std::string, CommandError> listen(SignInListener& listener);
// Drops the listener and the callback slot; ends a running wait as cancelled.
void cancel(SignInListener& listener);
// Takes the listener and waits up to `timeout_ms` (too large saturates to no deadline) for a
// sign-in that counts with `expected_state` (signin::classify_target). Refused when no listener
// is open, when the time is up, when a listen or cancel comes meanwhile, or when the listener
// fails. A later wait needs a new listen.
std::expected<SignInEnd, CommandError> wait(SignInListener& listener, std::int64_t timeout_ms,
                                            const std::optional<std::string>& expected_state);

}  // namespace storloom::signin
