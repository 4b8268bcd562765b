/*
 * Turns the bytes of a browser's request into a sign-in outcome, and an outcome into the HTTP
 * answer. The request line yields a target, the target splits into path and query, and the query's
 * decoded values decide between the four outcomes. One value that cannot be decoded makes the
 * whole target no sign-in. Nothing is kept between calls.
 */
#include "signin/request.h"

#include <cstddef>

#include "text/utf8.h"

namespace storloom::signin {
namespace {

// The value is 0 to 15, so a negative result can only mean that the character is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a space, "%XY" the byte XY. A stray '%' or bytes that are not UTF-8
// give none.
std::optional<std::string> decode_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist before they are read: "%4" has size 2 and is refused at i = 0,
      // while "%41" has size 3 and passes.
      if (i + 2 >= raw.size()) return std::nullopt;
      int high = hex_digit(raw[i + 1]);
      int low = hex_digit(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the byte for '/'. The skip below covers the two digits, and
      // the loop's own step covers the '%'.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the finished text, because one character can be spread over several escapes, as in
  // "%C3%A9".
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

struct QueryValues {
  std::optional<std::string> code, state, error, description;
};

// Keys are compared as they were sent, without decoding. When a key is repeated the last value
// wins, and values under unknown keys are decoded too, so a bad escape there also refuses the
// query.
std::optional<QueryValues> read_query(std::string_view query) {
  QueryValues values;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = query.find('&', start);
    std::string_view piece =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t equals = piece.find('=');
    // Without an '=' the key is the whole piece, so a bare "code" counts as a code with an empty
    // value.
    std::string_view key = piece.substr(0, equals);
    std::string_view raw =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    auto value = decode_value(raw);
    if (!value) return std::nullopt;
    if (key == "code") {
      values.code = std::move(*value);
    } else if (key == "state") {
      values.state = std::move(*value);
    } else if (key == "error") {
      values.error = std::move(*value);
    } else if (key == "error_description") {
      values.description = std::move(*value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return values;
}

struct Page {
  std::string_view status;
  std::string_view title;
  std::string_view text;
};

constexpr Page kNothingHere{"404 Not Found", "Nothing here",
                            "This address is only for finishing a StorLoom sign-in."};
constexpr Page kNotThisSignIn{"400 Bad Request", "Not this sign-in",
                              "StorLoom is waiting for a different sign-in. Use the newest link, "
                              "or start signing in again in StorLoom."};
constexpr Page kSignedIn{"200 OK", "You are signed in",
                         "You can close this tab and go back to StorLoom."};
constexpr Page kNotSignedIn{"200 OK", "You are not signed in",
                            "Go back to StorLoom to see why, and to try again."};

// The page's fields go in without escaping, so they must already be fit to stand in HTML.
std::string render(const Page& page) {
  std::string body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  body += page.title;
  body +=
      "</title></head><body style=\"font-family: system-ui, sans-serif; margin: 4rem auto; "
      "max-width: 32rem;\"><h1>";
  body += page.title;
  body += "</h1><p>";
  body += page.text;
  body += "</p></body></html>";
  std::string response = "HTTP/1.1 ";
  response += page.status;
  response += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // The length counts bytes of the body, which is why the body is finished before the headers are
  // built.
  response += std::to_string(body.size());
  response += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  response += body;
  return response;
}

}  // namespace

SignInOutcome classify_target(std::string_view target,
                              const std::optional<std::string>& expected_state) {
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path != kCallbackPath) return NotSignIn{};
  auto values = read_query(query);
  if (!values) return NotSignIn{};

  // The error is looked at before the code, so a target that carries both is a refusal. An empty
  // "error=" counts as one too.
  if (values->error) {
    SignInRefusal refusal{std::move(*values->error), std::move(values->description), std::nullopt};
    if (values->state && !values->state->empty()) refusal.state = std::move(values->state);
    // An absent state compares unequal to any text, so a refusal without a state is another
    // sign-in as soon as one is expected.
    if (expected_state && refusal.state != *expected_state) return OtherSignIn{};
    return refusal;
  }
  // A success needs a state that is not empty even when the caller expects none in particular.
  if (values->code && !values->code->empty() && values->state && !values->state->empty()) {
    if (expected_state && *values->state != *expected_state) return OtherSignIn{};
    return SignInSuccess{std::move(*values->code), std::move(*values->state)};
  }
  return NotSignIn{};
}

std::optional<std::string> get_request_target(std::string_view request_bytes) {
  std::string text = text::utf8_lossy(request_bytes);
  std::string_view line(text);
  // With no newline the whole text is taken as the line, so a request that was cut short can still
  // yield a target.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Split at every single space: the first piece is the method, the second the target.
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != "GET") return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  // "GET /callback?code=a HTTP/1.1" gives "/callback?code=a". Two spaces after GET give an empty
  // target, which classify_target answers with NotSignIn.
  return std::string(rest.substr(0, rest.find(' ')));
}

std::string response_for(const SignInOutcome& outcome) {
  if (std::holds_alternative<SignInSuccess>(outcome)) return render(kSignedIn);
  if (std::holds_alternative<SignInRefusal>(outcome)) return render(kNotSignedIn);
  if (std::holds_alternative<OtherSignIn>(outcome)) return render(kNotThisSignIn);
  return render(kNothingHere);
}

}  // namespace storloom::signin
