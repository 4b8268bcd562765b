/*
 * Masks secrets in log text and then shortens it. redact_log_record runs a fixed table of patterns
 * over a copy of the text, each rule working on what the one before left, and hands the result to
 * cut_characters. The table is built on first use and only read afterwards, so threads can share
 * it.
 */
#include "text/redact.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

namespace storloom::text {
namespace {

// A key that names a secret: the words may stand inside a longer key ("refresh_token",
// "clientSecret"), in any case, with "-" or "_" (or nothing) between "api" and "key".
constexpr std::string_view kSecretKey =
    R"([\w-]*(?:token|password|passwd|secret|api[-_]?key)[\w-]*)";

// RE2 objects can be neither copied nor moved, so the pointer is what lets rules live in a vector.
struct Rule {
  std::unique_ptr<RE2> pattern;
  // A view, so it must point at a literal that lives as long as the table. \1 puts back the
  // pattern's first group, which keeps the key and drops the value.
  std::string_view rewrite;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto rule = [&](std::string pattern, std::string_view rewrite) {
      return Rule{std::make_unique<RE2>(pattern, options), rewrite};
    };
    std::vector<Rule> out;
    // JSON members first, so that their quotes still frame the value.
    out.push_back(rule(R"re((")re" + std::string(kSecretKey) + R"re("\s*:\s*)"(?:[^"\\]|\\.)*")re",
                       R"re(\1"[redacted]")re"));
    // The value ends at a separator, so neighbours survive: access_token=abc&page=2 becomes
    // access_token=[redacted]&page=2.
    out.push_back(rule(R"((\b)" + std::string(kSecretKey) + R"(=)[^\s&"',;]+)", R"(\1[redacted])"));
    out.push_back(rule(R"((\bBearer\s+)[^\s"',;]+)", R"(\1[redacted])"));
    out.push_back(rule(R"((\b[a-z][a-z0-9+.-]*://[^\s"'?]*\?)[^\s"']+)", R"(\1[redacted])"));
    return out;
  }();
  return table;
}

}  // namespace

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested only where a character starts, so the cut never splits one: "aéb" with limit 2 keeps
    // the three bytes of "aé".
    if (count == limit) return std::string(text.substr(0, i));
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    std::size_t j = 1;
    // Stops at a byte that is no continuation, so after a broken lead the next character is still
    // counted by itself.
    while (j < length && i + j < text.size() &&
           (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) {
      ++j;
    }
    i += j;
    ++count;
  }
  return std::string(text);
}

std::string redact_log_record(std::string_view text) {
  std::string out(text);
  for (const Rule& rule : rules()) {
    RE2::GlobalReplace(&out, *rule.pattern, rule.rewrite);
  }
  // Cutting comes last: a JSON value that lost its closing quote to the cut would no longer match
  // its rule and would stay readable.
  return cut_characters(out, kLogRecordLimit);
}

}  // namespace storloom::text
