/*
 * Tests the strict JSON reader: what it refuses and with which message and place, and what value
 * it makes of the text it accepts. Refusals and accepted forms are tables of exact results. The
 * reader that keeps only some members is held against the full reader, which serves as its
 * reference. The last tests join reader and writers in a round trip, first with random doubles and
 * then with a mixed document, so a change to number or string output can fail here too.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fs/canonical_json.h"
#include "json/json.h"
#include "json/kept_members.h"
#include "support/test_sizes.h"

namespace storloom {
namespace {

using json::Value;

// Gives depth opening brackets followed by as many closing ones, so the innermost array is empty
// and the nesting is exactly depth.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// text is a std::string because one case holds a zero byte, which would cut a plain literal short.
struct Refusal {
  std::string text;
  std::string message;
};

// The place is where the faulty token or escape starts, not where the reader gave up: an
// unterminated string is reported at its opening quote and a bad number at its first character.
// Columns count bytes from 1, so the two-byte é in one case puts the x at column 8 and not 7. A
// duplicate key is reported at its second occurrence.
TEST(StrictReader, RefusesWithTheFaultAndItsPlace) {
  const Refusal cases[] = {
      {"", "expected a value, found end of text at line 1 column 1"},
      {"  \n ", "expected a value, found end of text at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "byte-order mark before the value at line 1 column 1"},
      {"{} {}", "unexpected text after the value at line 1 column 4"},
      {"[1]\n[2]", "unexpected text after the value at line 2 column 1"},
      {"[1] // note", "unexpected text after the value at line 1 column 5"},
      {"/* note */ 1", "expected a value, found '/' at line 1 column 1"},
      {"[1,]", "expected a value, found ']' at line 1 column 4"},
      {"[1 2]", "expected ',' or ']', found '2' at line 1 column 4"},
      {"[1", "expected ',' or ']', found end of text at line 1 column 3"},
      {"{\"a\":1,}", "expected a string key, found '}' at line 1 column 8"},
      {"{'a':1}", "expected a string key, found ''' at line 1 column 2"},
      {"{a:1}", "expected a string key, found 'a' at line 1 column 2"},
      {"{\"a\" 1}", "expected ':', found '1' at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}', found '\"' at line 1 column 8"},
      {"['x']", "expected a value, found ''' at line 1 column 2"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\" at line 1 column 8"},
      {"{\"a\":{},\r\n  \"a\":[]}", "duplicate key \"a\" at line 2 column 3"},
      {"{\"k\\n\":1,\"k\\u000a\":1}", "duplicate key \"k\\n\" at line 1 column 10"},
      {"[{\"x\":[{\"y\":1,\"y\":1}]}]", "duplicate key \"y\" at line 1 column 15"},
      {"[tru]", "invalid literal at line 1 column 2"},
      {"nul", "invalid literal at line 1 column 1"},
      {"True", "expected a value, found 'T' at line 1 column 1"},
      {"[NaN]", "expected a value, found 'N' at line 1 column 2"},
      {"[-Infinity]", "invalid number at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 2"},
      {"[1.e5]", "invalid number at line 1 column 2"},
      {"[1e]", "invalid number at line 1 column 2"},
      {"[1e+]", "invalid number at line 1 column 2"},
      {"[.5]", "expected a value, found '.' at line 1 column 2"},
      {"[+1]", "expected a value, found '+' at line 1 column 2"},
      {"[0x10]", "expected ',' or ']', found 'x' at line 1 column 3"},
      {"[1e309]", "number out of range at line 1 column 2"},
      {"[-1.8e308]", "number out of range at line 1 column 2"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 2"},
      {"[0.000001e315]", "number out of range at line 1 column 2"},
      {"[\"abc]", "unterminated string at line 1 column 2"},
      {"[\"abc\\", "unterminated string at line 1 column 2"},
      {"[\"a\tb\"]", "unescaped control character in string at line 1 column 4"},
      {"[\"a\nb\"]", "unescaped control character in string at line 1 column 4"},
      {std::string("[\"\0\"]", 5), "unescaped control character in string at line 1 column 3"},
      {"[\"\\x\"]", "invalid escape at line 1 column 3"},
      {"[\"\\'\"]", "invalid escape at line 1 column 3"},
      {"[\"\\U0041\"]", "invalid escape at line 1 column 3"},
      {"[\"\\u12G4\"]", "invalid \\u escape at line 1 column 3"},
      {"[\"\\u12\"]", "invalid \\u escape at line 1 column 3"},
      {"[\"\\uD800\"]", "lone surrogate escape at line 1 column 3"},
      {"[\"\\uDC00\"]", "lone surrogate escape at line 1 column 3"},
      {"[\"\\uDBFF\\uDBFF\"]", "lone surrogate escape at line 1 column 3"},
      {"[\"\\uD800\\u0041\"]", "lone surrogate escape at line 1 column 3"},
      {"[\"\\uD800\\n\"]", "lone surrogate escape at line 1 column 3"},
      {"[\"\\uDE00\\uD83D\"]", "lone surrogate escape at line 1 column 3"},
      {"[\"ab\\uD800\\uZZZZ\"]", "invalid \\u escape at line 1 column 11"},
      {"[\"\xC3\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xC0\xAF\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xE0\x80\xAF\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xF0\x80\x80\xAF\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xF4\x90\x80\x80\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xF5\x80\x80\x80\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"a\x80\"]", "invalid UTF-8 in string at line 1 column 4"},
      {"[\"\xE2\x82\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"[\"\xFF\"]", "invalid UTF-8 in string at line 1 column 3"},
      {"\xC3\xA9", "expected a value, found byte 0xC3 at line 1 column 1"},
      {"\x01", "expected a value, found byte 0x01 at line 1 column 1"},
      {"\f1", "expected a value, found byte 0x0C at line 1 column 1"},
      {"[\"\xC3\xA9\", x]", "expected a value, found 'x' at line 1 column 8"},
      {"[1,\n\n  ]", "expected a value, found ']' at line 3 column 3"},
      {nested_arrays(128), "nesting deeper than 127 levels at line 1 column 128"},
      {std::string(126, '[') + "{\"a\":{}}" + std::string(126, ']'),
       "nesting deeper than 127 levels at line 1 column 132"},
  };
  for (const auto& c : cases) {
    const auto result = json::parse_strict(c.text);
    // The assertion stops the test at the first accepted text, since reading the error of a
    // successful result would not be valid.
    ASSERT_FALSE(result.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(result.error().text, c.message) << "reading: " << c.text;
  }
}

TEST(StrictReader, ReportsLineAndColumnAsNumbersToo) {
  // The third line has three spaces, then 2 at column 4 and a comma at 5, so the value missing
  // after that comma is noticed at the second comma, column 6.
  const auto result = json::parse_strict("{\n  \"a\": [1,\n   2,,\n]}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 6u);
}

// The limit of 127 is inclusive, and objects and arrays count alike: 126 arrays around one empty
// object are just within it.
TEST(StrictReader, AcceptsTheDeepestAllowedNesting) {
  const auto arrays = json::parse_strict(nested_arrays(127));
  ASSERT_TRUE(arrays.has_value()) << arrays.error().text;
  EXPECT_EQ(json::value_to_string(*arrays), nested_arrays(127));

  const std::string objects = std::string(126, '[') + "{}" + std::string(126, ']');
  EXPECT_TRUE(json::parse_strict(objects).has_value());
}

// Reading some members answers what the whole reading answers, minus the members left out, and
// refuses exactly what it refuses, at the same place, however deep in a left-out member.
TEST(StrictReader, KeptMembersAnswerAsTheWholeReading) {
  // These names apply to the members of the outermost object only. In the case where a holds
  // another a the inner one stays, and b stays inside an object that is itself an array element.
  const std::vector<std::string_view> kept = {"a", "c"};
  // The object is level 1, so 126 arrays inside it reach level 127 and 127 arrays go one too deep.
  // Both lie within b, a member left out, which shows that depth is still counted there.
  const std::string deepest = "{\"b\":" + nested_arrays(126) + "}";
  const std::string too_deep = "{\"b\":" + nested_arrays(127) + "}";
  const std::string texts[] = {
      // Accepted.
      R"({"a":1,"b":{"x":[1,2,{"y":null}]},"c":"see","d":"\u00e9\n"})",
      R"({"b":[true,false,-0.5e3],"z":{}})",
      R"( { "c" : [ ] , "a" : { "a" : 1 } } )",
      R"({"y":{"b":1,"a":2},"b":{"b":1,"c":2,"a":3}})",
      R"({})",
      R"([{"a":1,"b":2}])",
      R"("a")",
      deepest,
      // Refused inside a member left out.
      R"({"a":1,"b":[1,]})",
      R"({"b":{"x":1,"x":2},"a":1})",
      R"({"b":{"y":1,"x":2,"y":3}})",
      R"({"b":{"k\n":1,"k\u000a":1}})",
      R"({"b":1,"b":2})",
      R"({"b":1,"a":2,"d":3,"b":4})",
      R"({"a":1,"a":2})",
      R"({"b":"\ud800"})",
      "{\"b\":\"\x01\"}",
      "{\"b\":\"\xff\"}",
      R"({"b":1e999})",
      R"({"b":tru})",
      R"({"b":01})",
      R"({"b" 1})",
      R"({"b":1 "a":2})",
      too_deep,
      R"({"a":1} x)",
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto whole = json::parse_strict(text);
    const auto some = json::parse_strict_members(text, kept);
    // Both readers must agree on acceptance before either result is used. The members left out are
    // still checked in full, including duplicates among them, such as b given twice with other
    // keys between.
    ASSERT_EQ(whole.has_value(), some.has_value());
    if (!whole) {
      EXPECT_EQ(some.error().text, whole.error().text);
      continue;
    }
    // The expected value is made by removing members from the full reading, so no second table of
    // results has to be kept in step with the texts.
    Value expected = *whole;
    // An array or a string at the top has no members to leave out and must come back whole.
    if (expected.is_object()) {
      // These are the top-level keys outside kept that the accepted texts use. A new accepted text
      // with another such key needs it added here, or the comparison fails.
      for (const char* left_out : {"b", "d", "y", "z"}) expected.erase(std::string(left_out));
    }
    EXPECT_EQ(json::value_to_string(*some), json::value_to_string(expected));
  }
}

// Holds both the type and the written text, since a number can have the right value and still be
// held in the wrong form.
struct NumberCase {
  const char* text;
  Value::value_t type;
  const char* written;
};

// Text with neither fraction nor exponent becomes an integer if it fits: unsigned without a minus
// sign, signed with one. Beyond that it becomes a double, so 18446744073709551615 is exact and
// 18446744073709551616 is written as 1.8446744073709552e+19. -0 is a double as well, because an
// integer could not keep its sign.
TEST(StrictReader, NumbersTakeTheirForm) {
  using T = Value::value_t;
  // Values too small for a double become zero with their sign kept, unlike values too large, which
  // are refused. 2.4703282292062328e-324 lies just above half of the smallest double and so rounds
  // up to 5e-324. Very long exponents must not overflow while being counted: 0e999999999999999999
  // is still zero.
  const NumberCase cases[] = {
      {"0", T::number_unsigned, "0"},
      {"3", T::number_unsigned, "3"},
      {"3.0", T::number_float, "3.0"},
      {"-3", T::number_integer, "-3"},
      {"-0", T::number_float, "-0.0"},
      {"-0.0", T::number_float, "-0.0"},
      {"0e0", T::number_float, "0.0"},
      {"1e2", T::number_float, "100.0"},
      {"1E+2", T::number_float, "100.0"},
      {"25e-1", T::number_float, "2.5"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
      {"9223372036854775808", T::number_unsigned, "9223372036854775808"},
      {"100000000000000000000", T::number_float, "1e+20"},
      {"5e-324", T::number_float, "5e-324"},
      {"2.4703282292062328e-324", T::number_float, "5e-324"},
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"123e-10000000", T::number_float, "0.0"},
      {"0e999999999999999999", T::number_float, "0.0"},
      {"0.0000000000000000000000000000000000000000000000000000000000001e-300", T::number_float,
       "0.0"},
      {"1.7976931348623157e308", T::number_float, "1.7976931348623157e+308"},
      {"0.00017976931348623157e312", T::number_float, "1.7976931348623157e+308"},
      {"-1.5e-7", T::number_float, "-1.5e-7"},
      {"0.1", T::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    const auto result = json::parse_strict(c.text);
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().text;
    EXPECT_EQ(result->type(), c.type) << c.text;
    EXPECT_EQ(json::value_to_string(*result), c.written) << c.text;
  }
}

// value is a std::string so that the decoded zero character can be held and compared.
struct StringCase {
  const char* text;
  std::string value;
};

TEST(StrictReader, DecodesEscapesAndKeepsWellFormedUtf8) {
  const StringCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u0041\u00e9\u00E9")", "A\u00e9\u00e9"},
      {R"("\u07ff\u0800\ud7ff\ue000\uffff")", "\u07ff\u0800\ud7ff\ue000\uffff"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD800\uDC00\uDBFF\uDFFF")", "\U00010000\U0010FFFF"},
      {"\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\"",
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"},
      {"\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"\"a\\nb\xc3\xa9\\t\"", "a\nb\xc3\xa9\t"},
  };
  for (const auto& c : cases) {
    const auto result = json::parse_strict(c.text);
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().text;
    // The type is asserted first, since get would fail on a value that is not a string.
    ASSERT_TRUE(result->is_string()) << c.text;
    EXPECT_EQ(result->get<std::string>(), c.value) << c.text;
  }
}

// The four are space, tab, carriage return and line feed. A vertical tab and the UTF-8 no-break
// space are refused, though other text functions may count them as white space.
TEST(StrictReader, AllowsOnlyTheFourWhiteSpaceBytesAroundTokens) {
  const auto result = json::parse_strict(" \t\r\n{ \"a\" :\t[ 1 ,\r\n2 ] }\n\n");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(json::value_to_string(*result), R"({"a":[1,2]})");
  EXPECT_FALSE(json::parse_strict("[1,\v2]").has_value());
  EXPECT_FALSE(json::parse_strict("\xC2\xA0[]").has_value());
}

// Any finite double written by the writers reads back as the very same bits, and the text is
// the shortest that does.
TEST(StrictReader, EveryWrittenDoubleReadsBackExactly) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 bits(20240611);
  const std::size_t rounds = testing::count_from_env("STORLOOM_DOUBLE_ROUNDS", 20000);
  for (std::size_t i = 0; i < rounds; ++i) {
    // Taking random bits as a double spreads the values over all exponents, including very small
    // and very large ones that a uniform range would hardly ever reach.
    const double value = std::bit_cast<double>(bits());
    // NaN and the infinities have no JSON form. Skipped rounds are not made up for, so slightly
    // fewer values than rounds are tested.
    if (!std::isfinite(value)) continue;
    std::string text;
    json::append_double(value, text);
    const auto result = json::parse_strict(text);
    ASSERT_TRUE(result.has_value()) << text << ": " << result.error().text;
    // Whole values must be written with .0 or an exponent, or they would read back as integers.
    ASSERT_TRUE(result->is_number_float()) << text;
    // Bits are compared because == holds 0.0 and -0.0 equal and would miss a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(result->get<double>()),
              std::bit_cast<std::uint64_t>(value))
        << text;
  }
}

// Writing a value that was read and reading it again must change nothing more. The -0 in the text
// is read as a double and written as -0.0, which reads back as the same double, so the text
// settles after the first writing.
TEST(StrictReader, CanonicalTextOfAReadValueIsStable) {
  const char* text =
      R"({"z":[1,-2,3.5,"\u00e9\u0001",{"b":null,"B":true}],"a":{},"\ud83d\ude00":[],"é":-0})";
  const auto first = json::parse_strict(text);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const std::string canonical = fs::to_pretty_json(*first);
  const auto second = json::parse_strict(canonical);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::to_pretty_json(*second), canonical);
  // The compact form must carry the same value too, so reading it and writing it indented gives
  // the same canonical text.
  const auto third = json::parse_strict(json::value_to_string(*first));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(fs::to_pretty_json(*third), canonical);
}

}  // namespace
}  // namespace storloom
