/*
 * Fixes the byte format behind a plugin package's hash and the checks that lead up to it. The
 * manifest is written as canonical JSON; then the format name, that text and each file's path and
 * content are framed with their lengths, joined and hashed with SHA-256. The hash tests build
 * those bytes themselves and compare digests. The last test follows packages from encoded files to
 * normalized paths, decoded bytes, the program mark and the hash.
 */
#include "plugins/package.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"

namespace storloom::plugins {
namespace {

using namespace std::string_literals;

// Bad input records a failure but does not stop the test, which goes on with a JSON null.
json::Value parse(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(nullptr);
}

TEST(CanonicalJson, WritesTheHashedForm) {
  // Integers stay exact up to 18446744073709551615, the largest unsigned 64-bit value; one more
  // becomes a double and prints as 1.8446744073709552e19. Doubles keep their ".0", so 1.0 does not
  // turn into 1, and they switch to an exponent at 1e16 and at 1e-6. Keys are sorted, with "é"
  // after "z".
  const struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"0", "0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1e16", "1e16"},
      {"1.5E+300", "1.5e300"},
      {"1e15", "1000000000000000.0"},
      {"1e-6", "1e-6"},
      {"0.00001", "0.00001"},
      {"-2.5e-7", "-2.5e-7"},
      {"0.1", "0.1"},
      {R"("\"\\\b\f\n\r\t\u0001\u001f\/\u00e9 \u2019")", R"("\"\\\b\f\n\r\t\u0001\u001f/é ’")"},
      {R"({"b":1,"a":{"d":[],"c":{}},"z":true,"é":null})",
       R"({"a":{"c":{},"d":[]},"b":1,"z":true,"é":null})"},
      {"[3, 1, [ ], { }]", "[3,1,[],{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(parse(c.input)), c.canonical) << c.input;
  // The project's own writer keeps its "+".
  EXPECT_EQ(json::value_to_string(parse("1e16")), "1e+16");
}

// Puts the length in front as eight big-endian bytes. The loop fills them from the end, low byte
// first, so 25 bytes of input get seven zeros and then 0x19.
std::string framed(std::string_view bytes) {
  std::string out(8, '\0');
  auto size = bytes.size();
  for (int i = 7; i >= 0; --i, size >>= 8) out[static_cast<std::size_t>(i)] = char(size & 0xFF);
  return out + std::string(bytes);
}

TEST(PackageHash, FramesTheFormatTheManifestAndEachFile) {
  // Spelled out without framed(), so a mistake in that helper cannot hide itself. The s suffix
  // keeps the NULs; 0x19 is the 25 bytes of the format name and 0x02 the length of "{}".
  const std::string empty_vector =
      "\0\0\0\0\0\0\0\x19storloom-plugin-package/1\0\0\0\0\0\0\0\x02{}"s;
  EXPECT_EQ(package_hash(json::Value::object(), {}).value(),
            crypto::sha256_hex(empty_vector).value());

  // The files are passed as "b/c", "a" but hashed in path order. An empty file still adds its
  // frame of eight zero bytes.
  const std::string with_files = framed("storloom-plugin-package/1") + framed(R"({"a":1.0})") +
                                 framed("a") + framed("") + framed("b/c") + framed("xyz");
  EXPECT_EQ(package_hash(parse(R"({"a":1.0})"), {{"b/c", "xyz"}, {"a", ""}}).value(),
            crypto::sha256_hex(with_files).value());
}

TEST(PackageHash, IgnoresOrderButNotWhereBytesStand) {
  const auto one = package_hash(parse(R"({"id":"a.b","n":[1,2]})"), {{"x", "1"}, {"y", "2"}});
  const auto two = package_hash(parse(R"({"n":[1,2],"id":"a.b"})"), {{"y", "2"}, {"x", "1"}});
  EXPECT_EQ(one.value(), two.value());
  EXPECT_NE(package_hash(parse(R"({"n":[2,1]})"), {}).value(),
            package_hash(parse(R"({"n":[1,2]})"), {}).value());
  // Path and content join to "abc" in both packages; the lengths 1 and 2 against 2 and 1 tell them
  // apart.
  EXPECT_NE(package_hash(json::Value::object(), {{"a", "bc"}}).value(),
            package_hash(json::Value::object(), {{"ab", "c"}}).value());
  // A prefix sorts first: "a" before "a/b" before "ab".
  EXPECT_EQ(
      package_hash(json::Value::object(), {{"ab", "3"}, {"a/b", "2"}, {"a", "1"}}).value(),
      crypto::sha256_hex(framed("storloom-plugin-package/1") + framed("{}") + framed("a") +
                         framed("1") + framed("a/b") + framed("2") + framed("ab") + framed("3"))
          .value());
}

// The program checks apply to a "process" runtime only; its program file is marked, no other.
TEST(PackageChecks, OnlyAProcessRuntimeNamesAProgram) {
  const std::map<std::string, std::string> files = {{"./bin/run", "eA=="}, {"main.js", ""}};
  auto other =
      check_package(parse(R"({"id":"a.b","runtime":{"kind":"worker","command":""}})"), files);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->files[0].program || other->files[1].program);
  // A runtime given as plain text has no "kind" to read, so even the word "process" sets off no
  // program check here.
  auto none = check_package(parse(R"({"id":"a.b","runtime":"process"})"), files);
  ASSERT_TRUE(none);

  auto process = check_package(
      parse(R"({"id":"a.b","runtime":{"kind":"process","command":"bin/run","args":[1]}})"), files);
  ASSERT_TRUE(process);
  ASSERT_EQ(process->files.size(), 2u);
  EXPECT_EQ(process->files[0].normalized, "bin/run");
  EXPECT_EQ(process->files[0].bytes, "x");
  EXPECT_TRUE(process->files[0].program);
  EXPECT_FALSE(process->files[1].program);
  // The hash covers the normalized path and the decoded bytes, not "./bin/run" and "eA==" as they
  // arrived.
  EXPECT_EQ(process->hash, package_hash(parse(R"({"id":"a.b","runtime":{"kind":"process",)"
                                              R"("command":"bin/run","args":[1]}})"),
                                        {{"bin/run", "x"}, {"main.js", ""}})
                               .value());

  auto bare =
      check_package(parse(R"({"id":"a.b","runtime":{"kind":"process","command":"node"}})"), {});
  ASSERT_TRUE(bare);
  // A command that is no text counts as the empty text, which is refused.
  auto mistyped =
      check_package(parse(R"({"id":"a.b","runtime":{"kind":"process","command":7}})"), {});
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().detail("issues")[0]["path"],
            json::Value::array({"package", "runtime"}));
}

}  // namespace
}  // namespace storloom::plugins
