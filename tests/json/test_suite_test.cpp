// The public JSON parsing suite, read in place: "y_" texts must be accepted with the value named
// here, "n_" texts refused, and each "i_" text answered the way the reader was designed to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fs/canonical_json.h"
#include "json/json.h"
#include "support/test_paths.h"

namespace storloom {
namespace {

namespace stdfs = std::filesystem;

// Set during static initialisation, before the first test runs. The listing, the file reads and
// the skip check all go through this one path.
const stdfs::path kSuite =
    testing::beside_program(STORLOOM_TESTDATA_DIR) / "json-test-suite" / "test_parsing";

// Returns the file's exact bytes. The suite holds invalid UTF-8, UTF-16 and stray control
// characters on purpose, so nothing may be converted on the way to the parser. A file that cannot
// be opened gives an empty string rather than an error.
std::string read_bytes(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A default-built iterator marks the end of the stream. The buffer iterator, unlike
  // istream_iterator, skips no white space, and building from a range rather than a C string keeps
  // NUL bytes.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives bare file names, because the tables below are keyed by name. Directory order is
// unspecified, so the sorted set makes each run visit the files in the same order. A folder with
// no match gives an empty set, and callers assert against that, as their loops would otherwise
// pass without checking a file.
std::set<std::string> suite_files(std::string_view prefix) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".json")) names.insert(name);
  }
  return names;
}

// The compact text each accepted file must read as; an empty text marks a file that repeats a
// key, which this reader refuses.
const std::map<std::string, std::string>& accepted_values() {
  // Built on the first call and kept until the program ends, so iterators from separate calls
  // belong to the same map and may be compared. The texts also pin the kind of number: -123 stays
  // an integer, while y_number_int_with_exp.json must come back as 200.0 and not 200. The DEL
  // entry near the end splits its literal after \x7f because a hex escape takes in every hex digit
  // that follows, and the next letter is an a.
  static const std::map<std::string, std::string> values = {
      {"y_array_arraysWithSpaces.json", "[[]]"},
      {"y_array_empty-string.json", R"([""])"},
      {"y_array_empty.json", "[]"},
      {"y_array_ending_with_newline.json", R"(["a"])"},
      {"y_array_false.json", "[false]"},
      {"y_array_heterogeneous.json", R"([null,1,"1",{}])"},
      {"y_array_null.json", "[null]"},
      {"y_array_with_1_and_newline.json", "[1]"},
      {"y_array_with_leading_space.json", "[1]"},
      {"y_array_with_several_null.json", "[1,null,null,null,2]"},
      {"y_array_with_trailing_space.json", "[2]"},
      {"y_number.json", "[1.23e+67]"},
      {"y_number_0e+1.json", "[0.0]"},
      {"y_number_0e1.json", "[0.0]"},
      {"y_number_after_space.json", "[4]"},
      {"y_number_double_close_to_zero.json", "[-1e-78]"},
      {"y_number_int_with_exp.json", "[200.0]"},
      {"y_number_minus_zero.json", "[-0.0]"},
      {"y_number_negative_int.json", "[-123]"},
      {"y_number_negative_one.json", "[-1]"},
      {"y_number_negative_zero.json", "[-0.0]"},
      {"y_number_real_capital_e.json", "[1e+22]"},
      {"y_number_real_capital_e_neg_exp.json", "[0.01]"},
      {"y_number_real_capital_e_pos_exp.json", "[100.0]"},
      {"y_number_real_exponent.json", "[1.23e+47]"},
      {"y_number_real_fraction_exponent.json", "[1.23456e+80]"},
      {"y_number_real_neg_exp.json", "[0.01]"},
      {"y_number_real_pos_exponent.json", "[100.0]"},
      {"y_number_simple_int.json", "[123]"},
      {"y_number_simple_real.json", "[123.456789]"},
      {"y_object.json", R"({"asd":"sdf","dfg":"fgh"})"},
      {"y_object_basic.json", R"({"asd":"sdf"})"},
      {"y_object_duplicated_key.json", ""},
      {"y_object_duplicated_key_and_value.json", ""},
      {"y_object_empty.json", "{}"},
      {"y_object_empty_key.json", R"({"":0})"},
      {"y_object_escaped_null_in_key.json", R"({"foo\u0000bar":42})"},
      {"y_object_extreme_numbers.json", R"({"max":1e+28,"min":-1e+28})"},
      {"y_object_long_strings.json", R"({"id":")" + std::string(40, 'x') + R"(","x":[{"id":")" +
                                         std::string(40, 'x') + R"("}]})"},
      {"y_object_simple.json", R"({"a":[]})"},
      {"y_object_string_unicode.json",
       "{\"title\":\"\u041f\u043e\u043b\u0442\u043e\u0440\u0430 "
       "\u0417\u0435\u043c\u043b\u0435\u043a\u043e\u043f\u0430\"}"},
      {"y_object_with_newlines.json", R"({"a":"b"})"},
      {"y_string_1_2_3_bytes_UTF-8_sequences.json", "[\"\u0060\u012a\u12ab\"]"},
      {"y_string_accepted_surrogate_pair.json", "[\"\U00010437\"]"},
      {"y_string_accepted_surrogate_pairs.json", "[\"\U0001F639\U0001F48D\"]"},
      {"y_string_allowed_escapes.json", R"(["\"\\/\b\f\n\r\t"])"},
      {"y_string_backslash_and_u_escaped_zero.json", R"(["\\u0000"])"},
      {"y_string_backslash_doublequotes.json", R"(["\""])"},
      {"y_string_comments.json", R"(["a/*b*/c/*d//e"])"},
      {"y_string_double_escape_a.json", R"(["\\a"])"},
      {"y_string_double_escape_n.json", R"(["\\n"])"},
      {"y_string_escaped_control_character.json", R"(["\u0012"])"},
      {"y_string_escaped_noncharacter.json", "[\"\uffff\"]"},
      {"y_string_in_array.json", R"(["asd"])"},
      {"y_string_in_array_with_leading_space.json", R"(["asd"])"},
      {"y_string_last_surrogates_1_and_2.json", "[\"\U0010FFFF\"]"},
      {"y_string_nbsp_uescaped.json", "[\"new\u00a0line\"]"},
      {"y_string_nonCharacterInUTF-8_U+10FFFF.json", "[\"\U0010FFFF\"]"},
      {"y_string_nonCharacterInUTF-8_U+FFFF.json", "[\"\uffff\"]"},
      {"y_string_null_escape.json", R"(["\u0000"])"},
      {"y_string_one-byte-utf-8.json", R"([","])"},
      {"y_string_pi.json", "[\"\u03c0\"]"},
      {"y_string_reservedCharacterInUTF-8_U+1BFFF.json", "[\"\U0001BFFF\"]"},
      {"y_string_simple_ascii.json", R"(["asd "])"},
      {"y_string_space.json", R"(" ")"},
      {"y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json", "[\"\U0001D11E\"]"},
      {"y_string_three-byte-utf-8.json", "[\"\u0821\"]"},
      {"y_string_two-byte-utf-8.json", "[\"\u0123\"]"},
      {"y_string_u+2028_line_sep.json", "[\"\u2028\"]"},
      {"y_string_u+2029_par_sep.json", "[\"\u2029\"]"},
      {"y_string_uEscape.json", "[\"a\u30af\u30ea\u30b9\"]"},
      {"y_string_uescaped_newline.json", R"(["new\nline"])"},
      {"y_string_unescaped_char_delete.json", "[\"\x7f\"]"},
      {"y_string_unicode.json", "[\"\ua66d\"]"},
      {"y_string_unicodeEscapedBackslash.json", R"(["\\"])"},
      {"y_string_unicode_2.json", "[\"\u2342\u3234\u2342\"]"},
      {"y_string_unicode_U+10FFFE_nonchar.json", "[\"\U0010FFFE\"]"},
      {"y_string_unicode_U+1FFFE_nonchar.json", "[\"\U0001FFFE\"]"},
      {"y_string_unicode_U+200B_ZERO_WIDTH_SPACE.json", "[\"\u200b\"]"},
      {"y_string_unicode_U+2064_invisible_plus.json", "[\"\u2064\"]"},
      {"y_string_unicode_U+FDD0_nonchar.json", "[\"\ufdd0\"]"},
      {"y_string_unicode_U+FFFE_nonchar.json", "[\"\ufffe\"]"},
      {"y_string_unicode_escaped_double_quote.json", R"(["\""])"},
      {"y_string_utf8.json", "[\"\u20ac\U0001D11E\"]"},
      {"y_string_with_del_character.json",
       "[\"a\x7f"
       "a\"]"},
      {"y_structure_lonely_false.json", "false"},
      {"y_structure_lonely_int.json", "42"},
      {"y_structure_lonely_negative_real.json", "-0.1"},
      {"y_structure_lonely_null.json", "null"},
      {"y_structure_lonely_string.json", R"("asd")"},
      {"y_structure_lonely_true.json", "true"},
      {"y_structure_string_empty.json", R"("")"},
      {"y_structure_trailing_newline.json", R"(["a"])"},
      {"y_structure_true_in_array.json", "[true]"},
      {"y_structure_whitespace_array.json", "[]"},
  };
  return values;
}

// Implementation-defined cases. Numbers too small for a double read as zero and integers beyond
// 64 bits as the nearest double; overflowing numbers, malformed or non-UTF-8 text, lone
// surrogates, byte-order marks and deep nesting are refused.
const std::map<std::string, bool>& implementation_defined() {
  // True means parse_strict returns a value, false that it returns an error. The table does not
  // say which value comes back; the accepted entries, all of them numbers, are checked by the
  // round trip instead. For example, i_number_real_underflow.json must be accepted and
  // i_number_real_pos_overflow.json refused.
  static const std::map<std::string, bool> answers = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_real_pos_overflow.json", false},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  return answers;
}

// A value read from the suite, written canonically and read again, must come back equal and
// write the same bytes.
void expect_canonical_round_trip(const std::string& name, const json::Value& value) {
  const std::string canonical = fs::to_pretty_json(value);
  const auto again = json::parse_strict(canonical);
  // An ASSERT leaves only this function, not the calling test, so a failed round trip is reported
  // and the caller's loop goes on to the next file. It must also stand before the dereferences
  // below, which need a value.
  ASSERT_TRUE(again.has_value()) << name << ": " << again.error().text;
  EXPECT_EQ(*again, value) << name;
  // Bytes are compared as well as values because equality can pass over a difference in the text:
  // with ordinary double comparison -0.0 equals 0.0, yet the accepted table writes them
  // differently.
  EXPECT_EQ(fs::to_pretty_json(*again), canonical) << name;
}

// Every test reads the suite; a clone without it skips them, saying where it goes.
class JsonTestSuite : public ::testing::Test {
 protected:
  // Runs before each test. A skip raised here keeps the test body from running, so the bodies can
  // list the folder without checking for it.
  void SetUp() override {
    if (auto missing = testing::missing_test_data(kSuite)) GTEST_SKIP() << *missing;
  }
};

// The loop starts from the files on disk and looks each one up, so a y_ file added to the suite
// needs an entry in the table before this test passes. An ASSERT ends the whole test at that file,
// while an EXPECT records the failure and moves on.
TEST_F(JsonTestSuite, AcceptedFilesReadAsTheirValues) {
  const auto files = suite_files("y_");
  ASSERT_FALSE(files.empty()) << "missing suite at " << kSuite;
  for (const auto& name : files) {
    const auto expected = accepted_values().find(name);
    ASSERT_NE(expected, accepted_values().end()) << name << " has no expected value here";
    const auto result = json::parse_strict(read_bytes(kSuite / name));
    if (expected->second.empty()) {
      ASSERT_FALSE(result.has_value()) << name;
      // Only the start is compared: the key and the line are fixed, the wording after them is
      // free.
      EXPECT_TRUE(result.error().text.starts_with("duplicate key \"a\" at line 1"))
          << name << ": " << result.error().text;
      // A refused result holds no value, so the comparison and the round trip below must not be
      // reached.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().text;
    EXPECT_EQ(json::value_to_string(*result), expected->second) << name;
    expect_canonical_round_trip(name, *result);
  }
}

// Each n_ file has the same expected answer, so no table is needed and one run names every file
// wrongly accepted.
TEST_F(JsonTestSuite, MalformedFilesAreRefused) {
  const auto files = suite_files("n_");
  ASSERT_FALSE(files.empty()) << "missing suite at " << kSuite;
  for (const auto& name : files) {
    const auto result = json::parse_strict(read_bytes(kSuite / name));
    // The streamed message is evaluated only when the expectation fails, that is when result holds
    // a value, so the dereference never touches a refused result.
    EXPECT_FALSE(result.has_value())
        << name << " was accepted as " << json::value_to_string(*result);
    // EXPECT_FALSE does not stop the loop body, so error() may be read only after this check.
    if (!result) {
      EXPECT_TRUE(result.error().text.find(" at line ") != std::string::npos) << name;
    }
  }
}

// The answers are choices of this reader, so a changed limit or rule in the parser has to be
// matched by an edit to the table.
TEST_F(JsonTestSuite, ImplementationDefinedFilesAnswerAsDecided) {
  const auto files = suite_files("i_");
  ASSERT_FALSE(files.empty()) << "missing suite at " << kSuite;
  for (const auto& name : files) {
    const auto decided = implementation_defined().find(name);
    ASSERT_NE(decided, implementation_defined().end()) << name << " has no decision here";
    const auto result = json::parse_strict(read_bytes(kSuite / name));
    // On a mismatch the message shows the value that was read or the reason it was refused,
    // whichever the result holds; reading the other one would be invalid.
    EXPECT_EQ(result.has_value(), decided->second)
        << name << ": " << (result ? json::value_to_string(*result) : result.error().text);
    if (result) expect_canonical_round_trip(name, *result);
  }
}

}  // namespace
}  // namespace storloom
