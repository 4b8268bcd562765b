// One table of inputs for the text rules the modules share (white space, trimming, UTF-8
// validity and lossy decoding, a text member of a JSON object), checked on the rules and on the
// places that apply them, so a module that starts reading text its own way shows up here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/shell_commands.h"
#include "fs/atomic_file.h"
#include "index/query_terms.h"
#include "index/unicode_text.h"
#include "json/json.h"
#include "paths/new_project.h"
#include "plugins/program_consent.h"
#include "settings/install_settings.h"
#include "state/app_state.h"
#include "state/project_session.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::text {
namespace {

std::string utf8(char32_t c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  return std::string(bytes, static_cast<std::size_t>(length));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space property and its near misses.
struct CodePoint {
  char32_t code;
  bool white;
};

const std::vector<CodePoint> kCodePoints = {
    {U'\t', true},    {U'\n', true},   {0x0B, true},    {0x0C, true},    {U'\r', true},
    {U' ', true},     {0x85, true},    {0xA0, true},    {0x1680, true},  {0x2000, true},
    {0x2001, true},   {0x2002, true},  {0x2003, true},  {0x2004, true},  {0x2005, true},
    {0x2006, true},   {0x2007, true},  {0x2008, true},  {0x2009, true},  {0x200A, true},
    {0x2028, true},   {0x2029, true},  {0x202F, true},  {0x205F, true},  {0x3000, true},
    {0x00, false},    {0x08, false},   {0x0E, false},   {0x1C, false},   {0x1F, false},
    {U'a', false},    {0x7F, false},   {0x84, false},   {0x86, false},   {0x180E, false},
    {0x200B, false},  {0x200D, false}, {0x2060, false}, {0xFEFF, false}, {0xFFFD, false},
    {0x10FFFF, false}};

TEST(TextRules, WhiteSpaceIsTheUnicodeProperty) {
  for (const CodePoint& c : kCodePoints) {
    const std::string one = utf8(c.code);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.code));
    EXPECT_EQ(is_white_space(c.code), c.white);
    const std::string around = one + "x" + one;
    EXPECT_EQ(trim_white_space(around), c.white ? "x" : around);
    EXPECT_EQ(is_blank(one), c.white);
    const std::vector<std::string_view> pieces =
        c.white ? std::vector<std::string_view>{"x"} : std::vector<std::string_view>{around};
    EXPECT_EQ(index::split_white(around), pieces);
    // Search words drop NUL and split at white space.
    const std::string kept = c.code == 0 ? "" : one;
    const std::vector<std::string> terms =
        c.white ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a" + kept + "b"};
    EXPECT_EQ(index::query_terms("a" + one + "b"), terms);
    EXPECT_EQ((settings::Settings{"team", one, std::nullopt}.is_team()), !c.white);
    // A plugin's program argument is quoted when it holds white space.
    EXPECT_EQ(plugins::process::command_line("run", {"a" + one}).starts_with("run \""), c.white);
    // A project's folder name loses trailing white space; controls became spaces before.
    EXPECT_EQ(paths::folder_name_for_project("x" + one),
              c.white || is_control(c.code) ? "x" : "x" + one);
  }
  EXPECT_FALSE(is_white_space(0x110000));
  EXPECT_FALSE(is_white_space(kNoCodePoint));
}

// Byte texts: ASCII and Unicode spaces, U+FEFF, NUL, bytes that are not UTF-8, long and empty.
struct Text {
  const char* name;
  std::string bytes;
  std::string trimmed;
  bool valid;
  std::string lossy;
};

const std::string kR = "\uFFFD";
const std::string kLong = std::string(" ") + [] {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\u00e9 ";
  return text;
}() + "\u3000";

const std::vector<Text> kTexts = {
    {"empty", "", "", true, ""},
    {"ASCII spaces", " \t\n\v\f\rHero \r\n", "Hero", true, " \t\n\v\f\rHero \r\n"},
    {"ASCII spaces alone", " \t ", "", true, " \t "},
    {"Unicode spaces", "\u00a0\u3000Hero\u2003\u205f\u0085", "Hero", true,
     "\u00a0\u3000Hero\u2003\u205f\u0085"},
    {"Unicode spaces alone", "\u2028\u2029\u202f\u1680", "", true, "\u2028\u2029\u202f\u1680"},
    {"inner spaces kept", " Big \u00a0 Story ", "Big \u00a0 Story", true, " Big \u00a0 Story "},
    {"byte-order marks", "\uFEFFHero\uFEFF", "\uFEFFHero\uFEFF", true, "\uFEFFHero\uFEFF"},
    {"zero-width space", "\u200bHero ", "\u200bHero", true, "\u200bHero "},
    {"NUL", std::string("\0Hero\0 ", 7), std::string("\0Hero\0", 6), true,
     std::string("\0Hero\0 ", 7)},
    {"Latin-1 byte", " caf\xE9 ", "caf\xE9", false, " caf" + kR + " "},
    {"lone continuation", "\x80 a", "\x80 a", false, kR + " a"},
    {"cut at the end", " a\xE2\x82", "a\xE2\x82", false, " a" + kR},
    {"cut before a space", "\xE2\x82 a", "\xE2\x82 a", false, kR + " a"},
    {"overlong space", "\xC0\xA0", "\xC0\xA0", false, kR + kR},
    {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80", false, kR + kR + kR},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", false, kR + kR + kR + kR},
    {"invalid lead", "\xFF ", "\xFF", false, kR + " "},
    {"broken ideographic space", "\xE3@@", "\xE3@@", false, kR + "@@"},
    {"noncharacter", "\uFFFE", "\uFFFE", true, "\uFFFE"},
    {"last scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"long", kLong, kLong.substr(1, kLong.size() - 5), true, kLong},
};

// A variable of the process's environment, put back as it was when the test ends.
class ScopedVariable {
 public:
  explicit ScopedVariable(const char* name) : name_(name) {
    if (const char* value = ::getenv(name)) saved_ = value;
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(TextRules, TrimValidityAndLossyDecodingOfOneTable) {
  ScopedVariable user("USER");
  ScopedVariable username("USERNAME");
  ::unsetenv("USERNAME");
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(trim_white_space(t.bytes), t.trimmed);
    EXPECT_EQ(is_blank(t.bytes), t.trimmed.empty());

    EXPECT_EQ(is_valid_utf8(t.bytes), t.valid);
    // The user's name comes from USER when it is UTF-8; the environment holds no NUL.
    if (t.bytes.find('\0') == std::string::npos) {
      ::setenv("USER", t.bytes.c_str(), 1);
      EXPECT_EQ(commands::actor()["userId"], t.valid ? t.bytes : "you");
    }

    // The strict JSON reader takes a string's bytes as they are when they are UTF-8.
    if (std::ranges::none_of(
            t.bytes, [](char c) { return c == '"' || c == '\\' || (c >= 0 && c < 0x20); })) {
      EXPECT_EQ(json::parse_strict("\"" + t.bytes + "\"").has_value(), t.valid);
    }

    EXPECT_EQ(utf8_lossy(t.bytes), t.lossy);
    EXPECT_EQ(code_points(t.bytes), code_points(t.lossy));
    state::AppState state;
    ASSERT_TRUE(state.replace_session(
        std::make_unique<state::ProjectSession>(std::filesystem::path("/p/" + t.bytes), nullptr)));
    EXPECT_EQ(state::project_path(state), "/p/" + t.lossy);
    // A temporary's name keeps at most 96 characters of the target's; the long text is cut.
    if (t.bytes.size() < 96) {
      EXPECT_EQ(fs::temporary_prefix(t.bytes), t.lossy);
    }
  }
}

TEST(TextRules, TextMemberOfAnObject) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"({"name": "Hero"})", "Hero"},
      {R"({"name": ""})", ""},
      {R"({"name": "\u0000 "})", std::string("\0 ", 2)},
      {R"({"name": 5})", std::nullopt},
      {R"({"name": null})", std::nullopt},
      {R"({"name": ["Hero"]})", std::nullopt},
      {R"({"name": {"name": "Hero"}})", std::nullopt},
      {R"({"Name": "Hero"})", std::nullopt},
      {R"(["name", "Hero"])", std::nullopt},
      {R"("name")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value value = json::parse_strict(c.json).value();
    EXPECT_EQ(json::text_member(value, "name"), c.text);
  }
}

TEST(TextRules, NullableTextOfAMember) {
  struct Case {
    const char* json;
    bool read;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"("team")", true, "team"},   {R"("")", true, ""},         {"null", true, std::nullopt},
      {"5", false, std::nullopt},    {"[]", false, std::nullopt}, {"{}", false, std::nullopt},
      {"true", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<std::string> into = "before";
    EXPECT_EQ(json::read_nullable_text(json::parse_strict(c.json).value(), into), c.read);
    if (c.read) {
      EXPECT_EQ(into, c.text);
    }
  }
}

}  // namespace
}  // namespace storloom::text
