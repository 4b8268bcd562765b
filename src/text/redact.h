// Redaction of log records that come from the window: what the page logs may carry tokens,
// passwords or signed addresses it got from a server, and none of that may reach the log file.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace storloom::text {

// The longest record kept, in characters (code points).
inline constexpr std::size_t kLogRecordLimit = 2048;

// Replaces with "[redacted]": the query of every web address (after its "?", up to white space
// or a quote), the value after "Bearer ", and the value of key=value and of JSON "key": "value"
// pairs whose key names a token, a password, a secret or an API key. Then cuts the text after
// kLogRecordLimit characters, never inside a UTF-8 sequence.
std::string redact_log_record(std::string_view text);

// Keeps at most `limit` code points of UTF-8 text (bytes of a broken sequence count as one each).
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace storloom::text
