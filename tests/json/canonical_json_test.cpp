/*
 * Pins down the exact text of the two JSON writers, the compact json::value_to_string and the
 * indented fs::to_pretty_json. Both must agree on numbers, string escapes and key order, and
 * differ only in white space and the final newline of the pretty form. Most tests therefore run
 * one table through both writers. The parts they are built on, append_double, write_json_string
 * and write_pretty_value, are also called directly, and these append to a string the caller owns.
 */
#include "fs/canonical_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json/json.h"

namespace storloom {
namespace {

using json::Value;

// The text is that of the number alone, and the test adds the newline that the pretty form ends
// with.
struct DoubleCase {
  double value;
  const char* text;
};

// The shortest digits that read back, laid out plain for exponents -5..15 and scientific beyond.
const DoubleCase kDoubles[] = {
    {1.0, "1.0"},
    {0.5, "0.5"},
    {12.34, "12.34"},
    {100.0, "100.0"},
    {1e15, "1000000000000000.0"},
    {1e16, "1e+16"},
    {1.5e16, "1.5e+16"},
    {1e-5, "0.00001"},
    {1e-6, "1e-6"},
    {1.5e-7, "1.5e-7"},
    {std::numeric_limits<double>::denorm_min(), "5e-324"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {3.0, "3.0"},
    {-1.5, "-1.5"},
    {-1e-7, "-1e-7"},
    {-1e300, "-1e+300"},
    {0.1, "0.1"},
    {0.1 + 0.2, "0.30000000000000004"},
    {2.5e-5, "0.000025"},
    {1.2345e-5, "0.000012345"},
    {9007199254740992.0, "9007199254740992.0"},
    {1.2345678901234567e16, "1.2345678901234568e+16"},
    {123456789012345.6, "123456789012345.6"},
    {1e21, "1e+21"},
    {1e100, "1e+100"},
    {1.25e-100, "1.25e-100"},
    {2251799813685248.5, "2251799813685248.5"},
};

// The digits are as few as still give back the same double: 0.1 needs one, while 0.1 + 0.2 needs
// seventeen. A whole number in plain layout keeps its .0, so it still reads as a float, and a
// positive exponent is written with a plus sign.
TEST(DoubleText, ShortestDigitsInPlainOrScientificLayout) {
  for (const auto& c : kDoubles) {
    // Starting from x shows that append_double adds to the string and does not replace what is
    // there.
    std::string out = "x";
    json::append_double(c.value, out);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
    // Both writers give a double alone the same text.
    EXPECT_EQ(json::value_to_string(Value(c.value)), c.text);
    EXPECT_EQ(fs::to_pretty_json(Value(c.value)), std::string(c.text) + "\n");
  }
}

// The form follows the type that is held and not the size of the number, so 3 and 3.0 stay
// distinct. The extremes need both integer types: 18446744073709551615 fits only the unsigned one
// and -9223372036854775808 only the signed one.
TEST(CanonicalJson, IntegersAndFloatsKeepTheirForm) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value(std::uint64_t{3}), "3"},
      {Value(3.0), "3.0"},
      {Value(std::int64_t{-3}), "-3"},
      {Value(-3.0), "-3.0"},
      {Value(0), "0"},
      {Value(std::uint64_t{0}), "0"},
      {Value(-0.0), "-0.0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(42), "42"},  // an int built in code is held signed though it is positive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::to_pretty_json(c.value), std::string(c.text) + "\n") << c.text;
    EXPECT_EQ(json::value_to_string(c.value), c.text);
  }
}

// An empty container has no line break between its brackets, unlike one with members, and even a
// lone scalar ends with a newline in the pretty form.
TEST(CanonicalJson, ScalarsAndEmptyContainersAreOneLine) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::object(), "{}\n"}, {Value::array(), "[]\n"},  {Value(nullptr), "null\n"},
      {Value(true), "true\n"},   {Value(false), "false\n"}, {Value("a"), "\"a\"\n"},
      {Value(""), "\"\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::to_pretty_json(c.value), c.text);
}

// raw is a std::string and not a character pointer, so that it can hold a zero byte in the middle.
struct EscapeCase {
  std::string raw;
  std::string literal;
};

const EscapeCase kEscapes[] = {
    {std::string("a\0b", 3), R"("a\u0000b")"},
    {"\v", R"("\u000b")"},
    {"\x1f", R"("\u001f")"},
    {"\x01\x10", R"("\u0001\u0010")"},
    {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"say \"hi\"", R"("say \"hi\"")"},
    {"back\\slash", R"("back\\slash")"},
    {"a/b", R"("a/b")"},
    {"\x7f", "\"\x7f\""},
    {"\u2028\u2029", "\"\u2028\u2029\""},
    {"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
    {"", R"("")"},
};

TEST(CanonicalJson, StringsEscapeOnlyQuotesBackslashesAndControls) {
  for (const auto& c : kEscapes) {
    std::string out;
    fs::write_json_string(c.raw, out);
    EXPECT_EQ(out, c.literal);
    EXPECT_EQ(json::value_to_string(Value(c.raw)), c.literal);
    // Keys are written exactly like values.
    Value object = Value::object();
    object[c.raw] = 1;
    EXPECT_EQ(fs::to_pretty_json(object), "{\n  " + c.literal + ": 1\n}\n");
    EXPECT_EQ(json::value_to_string(object), "{" + c.literal + ":1}");
  }
}

// Code point order is the same as the byte order of UTF-8. It differs from UTF-16 order, where the
// surrogates of U+1F600 would sort before U+FF5E, and the last two keys tell these apart.
TEST(CanonicalJson, KeysInCodePointOrderWhateverTheInsertionOrder) {
  const std::string keys[] = {"B", "a", "aa", "b", "\u00e9", "\uff5e", "\U0001F600"};
  const char* expected =
      "{\n"
      "  \"B\": 0,\n"
      "  \"a\": 1,\n"
      "  \"aa\": 2,\n"
      "  \"b\": 3,\n"
      "  \"\u00e9\": 4,\n"
      "  \"\uff5e\": 5,\n"
      "  \"\U0001F600\": 6\n"
      "}\n";
  Value forward = Value::object();
  for (int i = 0; i < 7; ++i) forward[keys[i]] = i;
  Value backward = Value::object();
  // Each key keeps the number it had in the forward object, so both objects hold the same members
  // and only the order of insertion differs.
  for (int i = 6; i >= 0; --i) backward[keys[i]] = i;
  EXPECT_EQ(fs::to_pretty_json(forward), expected);
  EXPECT_EQ(fs::to_pretty_json(backward), expected);
  EXPECT_EQ(json::value_to_string(backward),
            "{\"B\":0,\"a\":1,\"aa\":2,\"b\":3,\"\u00e9\":4,\"\uff5e\":5,\"\U0001F600\":6}");
}

TEST(CanonicalJson, NestedContainersIndentByTwoAndKeepArrayOrder) {
  Value value = Value::object();
  // Puts an array inside an object inside an array, with empty containers among them, so that
  // indentation and the one-line form of empty containers are tested together.
  value["z"] = Value::array({Value{{"b", 1}, {"a", Value::array()}}, Value::object(),
                             Value::array({Value(2.0), Value("x")})});
  value["m"] = Value{{"inner", Value{{"k", nullptr}}}};
  value["a"] = true;
  const char* expected =
      "{\n"
      "  \"a\": true,\n"
      "  \"m\": {\n"
      "    \"inner\": {\n"
      "      \"k\": null\n"
      "    }\n"
      "  },\n"
      "  \"z\": [\n"
      "    {\n"
      "      \"a\": [],\n"
      "      \"b\": 1\n"
      "    },\n"
      "    {},\n"
      "    [\n"
      "      2.0,\n"
      "      \"x\"\n"
      "    ]\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(fs::to_pretty_json(value), expected);
  EXPECT_EQ(json::value_to_string(value),
            R"({"a":true,"m":{"inner":{"k":null}},"z":[{"a":[],"b":1},{},[2.0,"x"]]})");

  // A value written below the top level starts at its own indentation and ends without a newline.
  std::string out = ">";
  // At level 2 the element is indented by 2 * (2 + 1) = 6 spaces and the closing bracket by 4. The
  // opening bracket gets no indentation, since the caller has already written what comes before
  // it.
  fs::write_pretty_value(Value::array({1}), 2, out);
  EXPECT_EQ(out, ">[\n      1\n    ]");
}

}  // namespace
}  // namespace storloom
