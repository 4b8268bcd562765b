/*
 * Exercises the three operations on files named relative to a project root: reading JSON with a
 * revision token, writing it back under that token, and removing a file. The token ties them
 * together: a read hands it out, and a write given it goes ahead only while the file still matches
 * or is gone. ScriptedOps, once installed through ScopedFileOps, injects failures and changes at
 * chosen moments, and its effect ends with the scope. Other tests work on real files in a TempDir
 * and compare results with the state on disk. Paths that leave the root are refused by all three
 * operations.
 */
#include "paths/project_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "fs/clock.h"
#include "paths/safe_path.h"
#include "support/file_fakes.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::paths {
namespace {

using testing::Call;
using testing::ScriptedOps;
using testing::TempDir;
using testing::temporaries_in;

// UTIME_OMIT leaves the access time alone, so only the modification time moves. Tests use it to
// place a file at an exact nanosecond, because the token contains that time.
void set_modified(const std::filesystem::path& path, timespec modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modified_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mtim;
}

// Growing the file changes its size, and so its token, even when two changes fall into the same
// clock tick.
void append(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Asks revision_of directly, apart from the functions under test. A failure is recorded and
// answered as an empty string, so the calling test goes on to its own comparisons.
std::string token(const std::filesystem::path& path) {
  auto revision = fs::revision_of(path);
  EXPECT_TRUE(revision.has_value());
  return revision.value_or("");
}

// Pins the wall clock to 250 million nanoseconds past a whole second. The save receipt counts in
// milliseconds, so the expected time is 1'700'000'000 * 1000 + 250 = 1'700'000'000'250.
class FixedClock : public fs::WallClock {
 public:
  timespec now() const override { return {1'700'000'000, 250'000'000}; }
};

// Passed to each write as the unit it belongs to. The receipt must hand it back unchanged as the
// only entry of its list.
const json::Value kUnit = {{"kind", "entity"}, {"id", "0b6f5c9e-2f5a-4c55-9c0e-0b1d2e3f4a5b"}};

// ---- read_json

TEST(ReadJson, AnswersTheValueWithTheFilesToken) {
  TempDir dir;
  const auto file = dir.write("templates/hero.json", "{\n  \"name\": \"Hero\"\n}\n");
  auto read = paths::read_json(dir.path(), "templates/hero.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, (json::Value{{"name", "Hero"}}));
  EXPECT_EQ(read->revision, token(file));
}

TEST(ReadJson, AMissingFileIsNotFoundNamingThePathAsGiven) {
  TempDir dir;
  // The "./" is there on purpose: the error must repeat the caller's spelling and not a tidied
  // path.
  auto read = paths::read_json(dir.path(), "entities/./gone.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(
      read.error().to_value(),
      (json::Value{{"message", "That is not in this project any more."},
                   {"reason", "not-found"},
                   {"subject", {{"description", "entities/./gone.json"}, {"kind", "other"}}}}));
}

TEST(ReadJson, TextThatIsNotOneStrictValueIsInvalidWithOneIssue) {
  // Each text breaks one rule of strict JSON. The 128 arrays are balanced and otherwise well
  // formed, so only their depth can be the reason for the refusal.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two values", "{} {}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing comma", "[1, 2,]"},
      {"repeated key", "{\"a\": 1, \"a\": 2}"},
      {"128 nested arrays", std::string(128, '[') + std::string(128, ']')},
      {"empty file", ""},
  };
  for (const auto& [why, text] : cases) {
    SCOPED_TRACE(why);
    TempDir dir;
    dir.write("bad.json", text);
    auto read = paths::read_json(dir.path(), "bad.json");
    ASSERT_FALSE(read.has_value());
    const CommandError& error = read.error();
    EXPECT_EQ(error.kind(), ErrorKind::kInvalid);
    const std::string lead = "bad.json is not in a form StorLoom understands: ";
    ASSERT_TRUE(error.message().starts_with(lead)) << error.message();
    // The text after the lead says what is wrong and at which line. The same text must return as
    // the single entry under "issues", so the message and the structured detail cannot drift
    // apart.
    const std::string detail = error.message().substr(lead.size());
    EXPECT_NE(detail.find(" at line "), std::string::npos) << detail;
    EXPECT_EQ(error.detail("issues"),
              json::Value::array({json::Value{{"detail", detail}, {"path", "bad.json"}}}));
  }
}

TEST(ReadJson, AFolderIsAnInputOutputFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "scene.json");
  auto read = paths::read_json(dir.path(), "scene.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), CommandError::from_io(std::make_error_code(std::errc::is_a_directory)));
}

TEST(ReadJson, PipesAndSocketsAreFilesThatCannotBeReadAndNeverBlock) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "scripts");
  ASSERT_TRUE(testing::make_fifo(dir.path() / "scripts/fifo.script.json"));
  // The socket object must outlive the loop, since the reads need the bound socket in place. The
  // pipe has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  testing::BoundSocket socket(dir.path() / "scripts/socket.script.json");
  ASSERT_TRUE(socket.bound());
  for (const char* relative : {"scripts/fifo.script.json", "scripts/socket.script.json"}) {
    SCOPED_TRACE(relative);
    auto read = paths::read_json(dir.path(), relative);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), CommandError::from_io(std::make_error_code(std::errc::not_supported)));
    EXPECT_EQ(read.error().message(), "StorLoom could not read that file.");
  }
}

TEST(ReadJson, APathLeavingTheProjectIsRefusedAsTheSafePathRuleSays) {
  TempDir outside;
  outside.write("secret.json", "{}");
  TempDir dir;
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "escape");
  // Three ways out of the root: a parent step, a link inside the project that leads outside, and
  // an absolute path.
  for (const std::string relative : {"../secret.json", "escape/secret.json", "/etc/hostname"}) {
    SCOPED_TRACE(relative);
    ScriptedOps ops;
    fs::ScopedFileOps installed(ops);
    auto read = paths::read_json(dir.path(), relative);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), paths::outside_project(relative));
    // The refusal must come before any call reaches the installed file operations, so nothing
    // outside is even opened.
    EXPECT_TRUE(ops.calls.empty());
  }
}

TEST(ReadJson, ReadsAgainWhenTheFileChangesWhileItIsRead) {
  TempDir dir;
  const auto file = dir.write("a.json", "[1]");
  // An old time makes sure that the appends below also move the modification time, not only the
  // size.
  set_modified(file, {1'600'000'000, 0});
  ScriptedOps ops;
  int changes_left = 2;
  // Another program appends (white space keeps it valid) as each of the first reads begins.
  ops.before_read = [&](int, off_t offset) {
    // Offset 0 marks the start of a fresh pass over the file. The counter is touched only then, so
    // later chunks of the same pass do not use up a change.
    if (offset == 0 && changes_left-- > 0) append(file, "  ");
  };
  fs::ScopedFileOps installed(ops);
  auto read = paths::read_json(dir.path(), "a.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, json::Value::array({1}));
  EXPECT_EQ(read->revision, token(file));
  // The token starts with the size. "[1]" has 3 bytes, and two appends of 2 bytes make 7, so this
  // token belongs to the file after the last change and not to one of the disturbed reads.
  EXPECT_EQ(read->revision.substr(0, 2), "7:");
}

TEST(ReadJson, AFileThatNeverHoldsStillGetsATokenNoSaveCanMatch) {
  TempDir dir;
  const auto file = dir.write("a.json", "[1]");
  ScriptedOps ops;
  // Unlike the test above there is no limit here: each pass finds the file grown again, so reading
  // until it is stable would never end. The read must give up and still answer the value.
  ops.before_read = [&](int, off_t offset) {
    if (offset == 0) append(file, " ");
  };
  // Kept outside the block so that the token outlives the scripted operations. The file holds
  // still from then on, and the write below must be refused all the same.
  std::string revision;
  {
    fs::ScopedFileOps installed(ops);
    auto read = paths::read_json(dir.path(), "a.json");
    ASSERT_TRUE(read.has_value());
    revision = read->revision;
  }
  EXPECT_NE(revision, token(file));
  // The token has to be one that cannot match, because the value read may not be what the file now
  // holds. A save based on it ends in a conflict instead of overwriting unseen changes.
  auto saved = paths::write_guarded(dir.path(), "a.json", json::Value::array({2}), revision, kUnit);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), ErrorKind::kConflict);
}

TEST(ReadJson, AReadFailureIsAnInputOutputFailure) {
  TempDir dir;
  dir.write("a.json", "{}");
  ScriptedOps ops;
  ops.failing[Call::kReadAt] = std::make_error_code(std::errc::io_error);
  fs::ScopedFileOps installed(ops);
  auto read = paths::read_json(dir.path(), "a.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), CommandError::from_io(std::make_error_code(std::errc::io_error)));
}

// ---- write_guarded

TEST(WriteGuarded, WritesCanonicalTextAndAnswersAReceipt) {
  TempDir dir;
  FixedClock clock;
  fs::ScopedWallClock pinned(clock);
  const json::Value value = {{"name", "Mira"}, {"age", 31}, {"tags", json::Value::array()}};
  // The folders entities/ab do not exist yet, so the write has to create them. No expected
  // revision is given, which means no comparison is made.
  auto saved =
      paths::write_guarded(dir.path(), "entities/ab/mira.json", value, std::nullopt, kUnit);
  ASSERT_TRUE(saved.has_value());
  const auto file = dir.path() / "entities/ab/mira.json";
  EXPECT_EQ(TempDir::read(file), fs::to_pretty_json(value));
  EXPECT_EQ(*saved, (fs::SaveReceipt{token(file), 1'700'000'000'250, {kUnit}}));
}

// One row of the table below: the state of the file, the caller's expectation and whether the
// write goes through. kCurrent needs file_exists, since without a file the loop leaves the
// expectation unset and the row would test kAbsent instead.
struct GuardCase {
  const char* name;
  bool file_exists;
  // How the caller's expected revision relates to the file.
  enum { kAbsent, kCurrent, kStale, kEmpty } expected;
  bool writes;
};

TEST(WriteGuarded, ComparesTheExpectedRevisionBeforeWriting) {
  // A write is refused only when a file exists and the given expectation differs from its token. A
  // stale token for a deleted file still writes, as there is nothing left to overwrite.
  const std::vector<GuardCase> cases = {
      {"no expectation, file changed meanwhile", true, GuardCase::kAbsent, true},
      {"no expectation, new file", false, GuardCase::kAbsent, true},
      {"current token", true, GuardCase::kCurrent, true},
      {"stale token", true, GuardCase::kStale, false},
      {"stale token, file deleted meanwhile", false, GuardCase::kStale, true},
      {"empty expectation, file missing", false, GuardCase::kEmpty, true},
      {"empty expectation, file exists", true, GuardCase::kEmpty, false},
  };
  const json::Value next = {{"v", 2}};
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "doc.json";
    std::optional<std::string> expected;
    if (c.expected == GuardCase::kEmpty) expected = "";
    if (c.file_exists) {
      dir.write("doc.json", "{\"v\": 1}");
      // A fixed time makes the stale token a near miss. The text is 8 bytes long and the stale
      // token also starts with "8:", so only the time part tells them apart.
      set_modified(file, {1'650'000'000, 42});
      if (c.expected == GuardCase::kCurrent) expected = token(file);
      if (c.expected == GuardCase::kStale) expected = "8:1649999999000000000";
    } else if (c.expected == GuardCase::kStale) {
      expected = "8:1649999999000000000";
    }
    // Has to be taken before the write. In the refused rows it serves twice: as the current
    // revision named in the conflict, and as proof that the file was not touched.
    const std::string before = c.file_exists ? token(file) : "";

    auto saved = paths::write_guarded(dir.path(), "doc.json", next, expected, kUnit);
    if (c.writes) {
      ASSERT_TRUE(saved.has_value()) << saved.error().to_text();
      EXPECT_EQ(TempDir::read(file), fs::to_pretty_json(next));
      EXPECT_EQ(saved->revision, token(file));
      EXPECT_EQ(saved->units, std::vector<json::Value>{kUnit});
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), fs::conflict(*expected, before));
      EXPECT_EQ(TempDir::read(file), "{\"v\": 1}");
      // Equal bytes alone would not show that the file was left alone, as rewriting the same text
      // would give it a new time.
      EXPECT_EQ(token(file), before);
    }
    // Holds for written and refused rows alike: no temporary file may stay behind in the folder.
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

TEST(WriteGuarded, NeverGivesTheFileATokenItHadBeforeWithinOneClockTick) {
  // The old file's time, and a kernel clock that stamps the new file with that same time.
  for (const timespec tick : {timespec{1'700'000'000, 123}, timespec{1'700'000'000, 999'999'999}}) {
    SCOPED_TRACE(tick.tv_nsec);
    TempDir dir;
    const auto file = dir.write("doc.json", fs::to_pretty_json(json::Value{{"v", 1}}));
    set_modified(file, tick);
    const std::string first = token(file);
    ScriptedOps ops;
    // Stamps the temporary file just before it takes the target's place. A step made on it earlier
    // would be undone here, so the final time must be settled after this point.
    ops.before_rename = [&](const std::filesystem::path& from, const std::filesystem::path&) {
      set_modified(from, tick);
    };
    fs::ScopedFileOps installed(ops);

    // Same size as before: without a step the token would repeat.
    auto second = paths::write_guarded(dir.path(), "doc.json", json::Value{{"v", 2}}, first, kUnit);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->revision, first);
    EXPECT_EQ(second->revision, token(file));
    // The expected token is exactly one nanosecond after the old time. 123 becomes 124 in the same
    // second; 999'999'999 becomes 0 in second 1'700'000'001.
    const std::string one_later =
        fs::revision_token(std::filesystem::file_size(file),
                           {tick.tv_nsec == 999'999'999 ? tick.tv_sec + 1 : tick.tv_sec,
                            (tick.tv_nsec + 1) % 1'000'000'000});
    EXPECT_EQ(second->revision, one_later);

    // A third write in the same tick: neither older token may match again.
    auto third = paths::write_guarded(dir.path(), "doc.json", json::Value{{"v", 3}},
                                      second->revision, kUnit);
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(third->revision, first);
    EXPECT_NE(third->revision, second->revision);
    // The texts for 1, 2 and 3 have the same length, so the time alone separates the three tokens.
    // A holder of either older token must get a conflict that names the third one as current.
    for (const std::string& stale : {first, second->revision}) {
      auto late = paths::write_guarded(dir.path(), "doc.json", json::Value{{"v", 9}}, stale, kUnit);
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error(), fs::conflict(stale, third->revision));
    }
    EXPECT_EQ(TempDir::read(file), fs::to_pretty_json(json::Value{{"v", 3}}));
  }
}

TEST(WriteGuarded, LeavesAFileWithAnOlderTimeAsTheKernelStampedIt) {
  TempDir dir;
  const auto file = dir.write("doc.json", "{}");
  // With an old time far in the past the new file's stamp already differs, so no step is needed.
  // Had the write stepped from the old time regardless, the file would still show second
  // 1'000'000'000.
  set_modified(file, {1'000'000'000, 0});
  ASSERT_TRUE(
      paths::write_guarded(dir.path(), "doc.json", json::Value{{"v", 1}}, std::nullopt, kUnit));
  EXPECT_GT(modified_of(file).tv_sec, 1'000'000'000);
}

TEST(WriteGuarded, AFailedAtomicWriteKeepsTheFileAndAnswersTheFailure) {
  TempDir dir;
  const auto file = dir.write("doc.json", "{\"v\": 1}");
  const std::string before = token(file);
  ScriptedOps ops;
  // The rename is the step that puts the new text in place. Failing it there shows that the old
  // file keeps its bytes and its token up to that moment.
  ops.failing[Call::kRename] = std::make_error_code(std::errc::io_error);
  fs::ScopedFileOps installed(ops);
  auto saved = paths::write_guarded(dir.path(), "doc.json", json::Value{{"v", 2}}, before, kUnit);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), CommandError::from_io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(TempDir::read(file), "{\"v\": 1}");
  EXPECT_EQ(token(file), before);
}

TEST(WriteGuarded, APathLeavingTheProjectTouchesNothing) {
  TempDir outside;
  TempDir dir;
  // Climbs out of the root and down into the second folder by its real name, so a write that got
  // through could be seen there.
  const std::string relative = "../" + outside.path().filename().string() + "/planted.json";
  auto saved =
      paths::write_guarded(dir.path(), relative, json::Value::object(), std::nullopt, kUnit);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), paths::outside_project(relative));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// ---- remove_in_project

TEST(RemoveInProject, RemovesFilesAcceptsAbsenceAndRefusesFoldersAndEscapes) {
  TempDir dir;
  const auto file = dir.write("scripts/intro.json", "{}");
  std::filesystem::create_directory(dir.path() / "pages");

  // The answer tells whether a file was there. Absence is a success with false, so repeating a
  // removal is harmless.
  auto first = paths::remove_in_project(dir.path(), "scripts/intro.json");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first) << "a file that was there";
  EXPECT_FALSE(std::filesystem::exists(file));
  auto again = paths::remove_in_project(dir.path(), "scripts/intro.json");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again) << "nothing was there";

  // A folder is no file to remove, not even an empty one. It gives an error instead of false and
  // stays in place.
  auto folder = paths::remove_in_project(dir.path(), "pages");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), ErrorKind::kInternal);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "pages"));

  EXPECT_EQ(paths::remove_in_project(dir.path(), "../x.json").error(),
            paths::outside_project("../x.json"));
}

// The file's folder swapped for a link to a folder outside the project once the path was
// resolved: the removal goes through the folder reached below the root without following a
// link, so it fails and nothing is removed, where the link leads or where the folder went.
TEST(RemoveInProject, AFolderSwappedForALinkMeanwhileRemovesNothing) {
  TempDir dir;
  dir.write("project/scripts/intro.json", "{}");
  dir.write("outside/intro.json", "theirs");
  // The root is a subfolder here, so that the outside folder can lie next to it in the same
  // TempDir.
  const std::filesystem::path root = dir.path() / "project";
  testing::ActBeforeRemoval ops([&] {
    std::filesystem::rename(root / "scripts", root / "aside");
    std::filesystem::create_directory_symlink(dir.path() / "outside", root / "scripts");
  });
  // A default expected holds the value false, not an error, so the check after the block passes
  // only if the removal really answered a failure.
  std::expected<bool, CommandError> removed;
  {
    fs::ScopedFileOps installed(ops);
    removed = paths::remove_in_project(root, "scripts/intro.json");
  }
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(),
            CommandError::from_io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  // Both places are checked: the file the link leads to, and the original file in the renamed
  // folder.
  EXPECT_EQ(TempDir::read(dir.path() / "outside/intro.json"), "theirs");
  EXPECT_EQ(TempDir::read(root / "aside/intro.json"), "{}");
}

}  // namespace
}  // namespace storloom::paths
