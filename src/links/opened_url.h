// The texts of URLs the desktop opens the application with, before the run-event handler sees
// them. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace storloom::links {

// The scheme a sign-in page returns to: the application identifier.
inline constexpr std::string_view kSignInCallbackScheme = "org.storloom.app";

// A URL text as the system handed it, in the form the handler compares: the scheme (everything
// before the first ':') lower-cased, the rest kept as it arrived. None when the text has no
// valid scheme (a letter, then letters, digits, '+', '-' or '.') or is not valid UTF-8.
std::optional<std::string> url_text_from_system(std::string_view text);

// The sign-in path a callback URL carries: every '/' after "scheme:" removed from the start of
// the rest, then one '/' put in front. None when `url` is not a callback (byte comparison).
std::optional<std::string> sign_in_callback_path(std::string_view url);

}  // namespace storloom::links
