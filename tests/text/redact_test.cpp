#include "text/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storloom::text {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(RedactLogRecord, ReplacesSecretsAndKeepsTheRest) {
  const std::vector<Case> cases = {
      // Web addresses lose their query, up to white space or a quote.
      {"GET https://studio.example.com/v1/pull?cursor=9&sig=abc failed",
       "GET https://studio.example.com/v1/pull?[redacted] failed"},
      {R"(fetch("http://127.0.0.1:7343/mcp?key=zz") rejected)",
       R"(fetch("http://127.0.0.1:7343/mcp?[redacted]") rejected)"},
      {"open 'wss://s.example.com/live?t=1' and https://a.example/b?c",
       "open 'wss://s.example.com/live?[redacted]' and https://a.example/b?[redacted]"},
      {"https://example.com/plain/path stays", "https://example.com/plain/path stays"},
      {"a question? not an address", "a question? not an address"},
      // Bearer values, whatever the case of the word.
      {"Authorization: Bearer eyJhbGciOi.x.y sent", "Authorization: Bearer [redacted] sent"},
      {"authorization: bearer abc123", "authorization: bearer [redacted]"},
      // key=value pairs whose key names a secret.
      {"token=abc123 user=ada", "token=[redacted] user=ada"},
      {"PASSWORD=hunter2; next", "PASSWORD=[redacted]; next"},
      {"api_key=k1 api-key=k2 apikey=k3 API_KEY=k4",
       "api_key=[redacted] api-key=[redacted] apikey=[redacted] API_KEY=[redacted]"},
      {"refresh_token=r client-secret=s", "refresh_token=[redacted] client-secret=[redacted]"},
      {"monkey=banana tokens are fine", "monkey=banana tokens are fine"},
      // JSON members whose key names a secret, escaped quotes included.
      {R"({"password": "p\"w", "user": "ada"})", R"({"password": "[redacted]", "user": "ada"})"},
      {R"({"accessToken":"abc","secret" : "s"})",
       R"({"accessToken":"[redacted]","secret" : "[redacted]"})"},
      {R"({"Api-Key": "k", "count": 3})", R"({"Api-Key": "[redacted]", "count": 3})"},
      // Several rules in one record.
      {R"(POST https://x.example/a?token=1 with Bearer b {"secret":"c"})",
       R"(POST https://x.example/a?[redacted] with Bearer [redacted] {"secret":"[redacted]"})"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::redact_log_record(c.input), c.expected) << c.input;
  }
}

TEST(RedactLogRecord, CutsAfterTheLimitInCharactersNotBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(2048, 'a'), std::string(2048, 'a')},
      {std::string(2049, 'a'), std::string(2048, 'a')},
      // Two-byte characters: 2048 of them are kept whole, 4096 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 2048; ++i) s += "é";
         return s;
       }()},
      // The cut falls after the redaction, so a long secret cannot push its tail past it.
      {"token=" + std::string(5000, 'x'), "token=[redacted]"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::redact_log_record(input), expected) << input.substr(0, 20);
  }
}

TEST(CutCharacters, NeverSplitsASequence) {
  EXPECT_EQ(text::cut_characters("a€b", 2), "a€");
  EXPECT_EQ(text::cut_characters("a€b", 1), "a");
  EXPECT_EQ(text::cut_characters("😀😀", 1), "😀");
  // A stray continuation byte counts as one character of its own.
  EXPECT_EQ(text::cut_characters("\x80\x80x", 2), "\x80\x80");
}

}  // namespace
}  // namespace storloom::text
