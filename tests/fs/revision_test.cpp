/*
 * Pins the revision token, a file's size and modification time in nanoseconds joined by a colon,
 * and the JSON forms of a conflict and a save receipt that carry such tokens. Most token tests
 * write a real file, set its time exactly and ask revision_of for the token. Values that a file
 * system may not store go straight to revision_token.
 */
#include "fs/revision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

using testing::TempDir;

// Leaves the access time as it is and, with no flags given, follows links. A failed assertion
// returns from this helper only: the test is marked as failed, but its caller goes on.
void set_modified(const std::filesystem::path& path, timespec modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct TokenCase {
  const char* name;
  std::string content;
  timespec modified;
  std::string token;
};

TEST(RevisionOf, IsTheSizeAndTheModificationTimeInNanoseconds) {
  // Times are seconds and nanoseconds, added up and not written side by side: {1, 5} gives 1 *
  // 1,000,000,000 + 5 = 1000000005. A time before 1970 becomes 0, so {-86,400, 5} gives "3:0" for
  // three bytes.
  const std::vector<TokenCase> cases = {
      {"empty at the epoch", "", {0, 0}, "0:0"},
      {"before 1970", "abc", {-86'400, 5}, "3:0"},
      {"present day", "hello", {1'700'000'000, 123'456'789}, "5:1700000000123456789"},
      {"no leading zeros in the nanoseconds", "x", {1, 5}, "1:1000000005"},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.write("f.json", c.content);
    set_modified(file, c.modified);
    auto token = revision_of(file);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, c.token);
  }
}

TEST(RevisionOf, FollowsSymbolicLinks) {
  TempDir dir;
  const auto file = dir.write("real.json", "1234");
  set_modified(file, {1'600'000'000, 1});
  std::filesystem::create_symlink(file, dir.path() / "link.json");
  // Size 4 and the time set above belong to the target; the link has a size and a time of its own.
  EXPECT_EQ(revision_of(dir.path() / "link.json"), "4:1600000000000000001");
}

TEST(RevisionOf, ChangesWithTheTimeEvenWhenTheBytesStayTheSame) {
  TempDir dir;
  const auto file = dir.write("a.json", "{}");
  set_modified(file, {1'700'000'000, 0});
  const auto first = revision_of(file);
  // One nanosecond later with the same two bytes: the size part cannot tell these apart, so the
  // time must.
  set_modified(file, {1'700'000'000, 1});
  EXPECT_NE(revision_of(file), first);
}

TEST(RevisionOf, AnUnreadableStatusIsAnInputOutputFailure) {
  TempDir dir;
  auto token = revision_of(dir.path() / "missing.json");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(),
            CommandError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(RevisionOf, APipeOrAFolderHasNoTokenAsItCannotBeRead) {
  TempDir dir;
  ASSERT_TRUE(testing::make_fifo(dir.path() / "fifo.json"));
  std::filesystem::create_symlink("fifo.json", dir.path() / "link.json");
  // The pipe has no writer, so an attempt to open it for reading that waited would hang the test
  // here.
  for (const char* name : {"fifo.json", "link.json"}) {
    EXPECT_EQ(revision_of(dir.path() / name).error(),
              CommandError::from_io(std::make_error_code(std::errc::not_supported)));
  }
  EXPECT_EQ(revision_of(dir.path()).error(),
            CommandError::from_io(std::make_error_code(std::errc::is_a_directory)));
}

TEST(RevisionToken, CarriesTimesBeyondSixtyFourBitsAndZeroesMalformedOnes) {
  // 100,000,000,000 seconds are 10^20 nanoseconds, above the largest unsigned 64-bit value of
  // about 1.8 * 10^19, so the product needs a wider type.
  EXPECT_EQ(revision_token(0, {100'000'000'000, 0}), "0:100000000000000000000");
  EXPECT_EQ(revision_token(UINT64_MAX, {1, 0}), "18446744073709551615:1000000000");
  // Valid nanoseconds run from 0 to 999,999,999. One step outside at either end turns the whole
  // time into 0, the seconds included, while the size stays.
  EXPECT_EQ(revision_token(7, {1, 1'000'000'000}), "7:0");
  EXPECT_EQ(revision_token(7, {1, -1}), "7:0");
}

TEST(Conflict, NamesBothTokensOnTheWire) {
  // An empty expected token still appears as a member with an empty string; it is not left out.
  const json::Value wire = conflict("", "12:345").to_value();
  EXPECT_EQ(wire, (json::Value{
                      {"reason", "conflict"},
                      {"message",
                       "This changed somewhere else while you were working on it, so StorLoom "
                       "kept both versions for you to compare."},
                      {"expected", ""},
                      {"actual", "12:345"},
                  }));
}

TEST(SaveReceipt, SerializesExactlyItsThreeMembers) {
  const json::Value unit = {{"kind", "entity"}, {"id", "5f0c"}};
  const SaveReceipt receipt{"2:17", 1'700'000'000'123, {unit}};
  const json::Value wire = receipt.serialize();
  EXPECT_EQ(wire, (json::Value{{"revision", "2:17"},
                               {"savedAt", 1'700'000'000'123},
                               {"units", json::Value::array({unit})}}));
  // Checks the kind of number apart from its value, so that milliseconds are not sent as a
  // floating-point number.
  EXPECT_TRUE(wire["savedAt"].is_number_integer());
  // A receipt without units still carries an empty array, not null, so a reader can loop over it
  // without a special case.
  EXPECT_TRUE(SaveReceipt{}.serialize()["units"].is_array());
}

}  // namespace
}  // namespace storloom::fs
