/*
 * Reduces Markdown to plain text, one line at a time. markdown_to_text only trims the lines inside
 * a fence, drops lines that are pure markup, and passes the rest to plain_line, which strips
 * prefixes before inline marks. The patterns are compiled once, after unicode_pattern has widened
 * \s and \d, which RE2 limits to ASCII.
 */
#include "index/markdown.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "text/white_space.h"

namespace storloom::index {
namespace {

// The characters of the Unicode White_Space property, as the body of a bracket class.
constexpr std::string_view kWhiteSpaceClass =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// A pattern that fails to compile is logged and still returned; RE2 matches nothing with it, so
// its rule has no effect and the pointer is never null.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(unicode_pattern(pattern), options);
  if (!re->ok()) spdlog::error("storloom: a Markdown pattern did not compile: {}", re->error());
  return re;
}

struct InlineRule {
  std::unique_ptr<RE2> pattern;
  const char* rewrite;
};

struct MarkdownPatterns {
  std::unique_ptr<RE2> fence = compile(R"(^\s{0,3}(`{3,}|~{3,}))");
  std::array<std::unique_ptr<RE2>, 3> dropped = {
      compile(R"(^\s{0,3}(?:(?:-\s*){3,}|(?:\*\s*){3,}|(?:_\s*){3,})$)"),
      compile(R"(^\s*\|?(?:\s*:?-+:?\s*\|)+(?:\s*:?-+:?\s*)?$)"),
      compile(R"(^\s{0,3}=+\s*$)"),
  };
  // Each is removed at most once, in this order: "> - [x] # Done" loses the quote mark, then the
  // list mark with its box, then the hash, and leaves "Done".
  std::array<std::unique_ptr<RE2>, 3> prefixes = {
      compile(R"(^\s{0,3}(?:>\s?)+)"),
      compile(R"(^\s*(?:[-*+]|\d{1,9}[.)])\s+(?:\[[ xX]\]\s+)?)"),
      compile(R"(^\s{0,3}#{1,6}(?:\s+|$))"),
  };
  // White space is required before the hashes, so "Notes on C#" keeps its last character.
  std::unique_ptr<RE2> closing_hashes = compile(R"(\s+#+\s*$)");
  std::unique_ptr<RE2> cell_separator = compile(R"(\s*\|\s*)");
  // Images go before links, which would turn "![map](m.png)" into "!map", and double asterisks
  // before single ones. The single underscore rule puts back the character on either side; as
  // neither may be a letter or digit, snake_case_name stays whole.
  std::array<InlineRule, 10> inline_rules = {{
      {compile(R"(!\[([^\]]*)\]\([^)]*\))"), R"(\1)"},
      {compile(R"(\[([^\]]*)\]\([^)]*\))"), R"(\1)"},
      {compile(R"(<((?:https?|mailto|storloom):[^>\s]*)>)"), R"(\1)"},
      {compile(R"(`+([^`]*?)`+)"), R"(\1)"},
      {compile(R"(\*\*([^*]+)\*\*)"), R"(\1)"},
      {compile(R"(__([^_]+)__)"), R"(\1)"},
      {compile(R"(~~([^~]+)~~)"), R"(\1)"},
      {compile(R"(\*([^*\s][^*]*)\*)"), R"(\1)"},
      {compile(R"((^|[^\p{L}\p{N}_])_([^_]+)_($|[^\p{L}\p{N}_]))"), R"(\1\2\3)"},
      {compile(R"(\\([!-/:-@\[-`{-~]))"), R"(\1)"},
  }};
};

const MarkdownPatterns& markdown_patterns() {
  static const MarkdownPatterns patterns;
  return patterns;
}

void add_line(std::string_view line, std::vector<std::string>& out) {
  std::string_view trimmed = text::trim_white_space(line);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

std::string plain_line(const MarkdownPatterns& p, std::string line) {
  for (const auto& prefix : p.prefixes) RE2::Replace(&line, *prefix, "");
  RE2::Replace(&line, *p.closing_hashes, "");
  // Only a line that starts with a pipe counts as a table row: "| a | b |" becomes "a b" once
  // trimmed, while "a | b" keeps its pipe.
  if (text::trim_white_space(line).starts_with('|'))
    RE2::GlobalReplace(&line, *p.cell_separator, " ");
  for (const InlineRule& rule : p.inline_rules) {
    RE2::GlobalReplace(&line, *rule.pattern, rule.rewrite);
  }
  return line;
}

}  // namespace

std::string unicode_pattern(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Escapes are taken in pairs, so \[ and \] never change in_class. Inside brackets \s must
    // become bare members, since a nested bracket would end the class early.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 's') {
        if (in_class) {
          out += kWhiteSpaceClass;
        } else {
          out += '[';
          out += kWhiteSpaceClass;
          out += ']';
        }
      } else if (next == 'd') {
        out += R"(\p{Nd})";
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" or "^]" right after the opening bracket is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

std::string markdown_to_text(std::string_view markdown) {
  const MarkdownPatterns& p = markdown_patterns();
  std::vector<std::string> out;
  std::optional<std::string> open_fence;
  std::size_t start = 0;
  // The bound is inclusive, so start may equal the size for an empty last line; start then moves
  // past the size and the loop ends.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    start = end + 1;

    std::string marker;
    if (RE2::PartialMatch(line, *p.fence, &marker)) {
      if (!open_fence) {
        // Three characters are enough to tell backticks from tildes, so a "~~~" line inside a
        // backtick block is kept as text.
        open_fence = marker.substr(0, 3);
        continue;
      }
      if (marker.starts_with(*open_fence)) {
        open_fence.reset();
        continue;
      }
    }
    // Checked before the dropped patterns and plain_line, so "---" or "# x" in a code block stays.
    // A fence that is never closed runs to the end of the text.
    if (open_fence) {
      add_line(line, out);
      continue;
    }
    bool dropped = false;
    for (const auto& pattern : p.dropped) dropped = dropped || RE2::PartialMatch(line, *pattern);
    if (dropped) continue;
    add_line(plain_line(p, std::string(line)), out);
  }
  std::string text;
  for (const std::string& line : out) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace storloom::index
