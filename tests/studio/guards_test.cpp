// The ifOid guards on real files.
#include "studio/guards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "crypto/sha256.h"
#include "support/temp_dir.h"

namespace storloom::studio {
namespace {

using testing::TempDir;

// A guard id passes when it is absent or is exactly 64 lowercase hex digits; the near misses each
// break one part of that form.
TEST(CheckOid, FormOfAnOid) {
  const std::string good = *crypto::sha256_hex("take");
  struct Case {
    std::optional<std::string> oid;
    bool passes;
  };
  // Overwriting two digits, rather than upper-casing the digest, puts capitals in it even if it
  // begins with decimal digits. The length stays 64, so only the case can fail it.
  std::string upper = good;
  upper[0] = 'A';
  upper[1] = 'B';
  // An empty string is a malformed id, not an absent one. The next two are 65 and 63 digits long,
  // and the last has the right length but no hex digit.
  const Case cases[] = {{std::nullopt, true},
                        {good, true},
                        {upper, false},
                        {"", false},
                        {good + "0", false},
                        {good.substr(1), false},
                        {std::string(64, 'g'), false}};
  for (const Case& c : cases) {
    auto checked =
        check_oid("audio/x_en.wav", c.oid ? std::optional<std::string_view>(*c.oid) : std::nullopt);
    EXPECT_EQ(checked.has_value(), c.passes) << (c.oid ? *c.oid : "none");
    if (!checked) {
      EXPECT_EQ(
          checked.error().to_value(),
          json::Value(
              {{"reason", "invalid"},
               {"message", kUntrackedFile},
               {"issues",
                {{{"message", "not a SHA-256 in lowercase hex"}, {"path", "audio/x_en.wav"}}}}}));
    }
  }
}

// LeftOut goes ahead whatever is there, nullptr only where no file exists, and an oid only where
// the file's bytes hash to it.
TEST(StillMatches, EachGuardOnEachState) {
  TempDir dir;
  const auto file = dir.write("audio/x_en.wav", "RIFF....WAVE");
  const auto missing = dir.path() / "audio/none_en.wav";
  const std::string oid = *crypto::sha256_hex("RIFF....WAVE");
  const std::string other = *crypto::sha256_hex("else");
  struct Case {
    std::filesystem::path path;
    Guard guard;
    bool goes_ahead;
  };
  const Case cases[] = {
      {file, LeftOut{}, true},  {missing, LeftOut{}, true}, {file, nullptr, false},
      {missing, nullptr, true}, {file, oid, true},          {file, other, false},
      {missing, oid, false},
  };
  for (const Case& c : cases) {
    auto matches = still_matches(c.path, c.guard);
    // A guard that does not hold is a value of false, not an error: a missing file with an oid
    // must pass this line and fail the next comparison.
    ASSERT_TRUE(matches) << matches.error().to_text();
    EXPECT_EQ(*matches, c.goes_ahead) << c.path << " " << c.guard.index();
  }
}

TEST(StillMatches, LeftOutReadsNothingAndOtherFailuresAreErrors) {
  TempDir dir;
  const auto folder = dir.path() / "audio" / "en";
  std::filesystem::create_directories(folder);
  // A folder where the take would be: not a "not found", so not a free place either.
  auto matches = still_matches(folder, nullptr);
  ASSERT_FALSE(matches);
  EXPECT_EQ(matches.error().kind(), ErrorKind::kInternal);
  // The folder that was an error under nullptr goes ahead here, because LeftOut asks nothing about
  // the path.
  EXPECT_TRUE(still_matches(folder, LeftOut{}).value());
  const auto fifo = dir.path() / "pipe_en.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This checks for an error result, not for a verdict of false.
  EXPECT_FALSE(still_matches(fifo, *crypto::sha256_hex("")));  // never blocks on a pipe
}

}  // namespace
}  // namespace storloom::studio

namespace storloom::studio {
namespace {

TEST(GuardOf, ReadsTheThreeStates) {
  EXPECT_TRUE(std::holds_alternative<LeftOut>(guard_of(json::Value{{"path", "a"}})));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(guard_of(json::Value{{"ifOid", nullptr}})));
  EXPECT_EQ(std::get<std::string>(guard_of(json::Value{{"ifOid", "ab"}})), "ab");
  // Only the string state has a form to check. guard_of handed "ab" on unchanged, and it is
  // refused here for being 2 digits long.
  EXPECT_TRUE(check_oid("a", Guard{nullptr}));
  EXPECT_TRUE(check_oid("a", Guard{LeftOut{}}));
  EXPECT_FALSE(check_oid("a", Guard{std::string("ab")}));
}

}  // namespace
}  // namespace storloom::studio
