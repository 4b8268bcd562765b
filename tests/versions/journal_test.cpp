// Reading and appending the JSON Lines lists of the versions store, and the replay.
#include "versions/journal.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fs/file_ops.h"
#include "support/file_fakes.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::versions {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

Entry entry(std::string id, std::optional<std::string> parent, std::vector<FileChange> changed) {
  return Entry{std::move(id), std::move(parent),
               1700000000000, json::Value{{"displayName", "w"}, {"userId", "w"}},
               "Words",       std::move(changed)};
}

const std::string kLineA = entry_line(entry("a", std::nullopt, {{"x.json", "0a"}}));
const std::string kLineB = entry_line(entry("b", "a", {{"x.json", std::nullopt}}));

TEST(JournalLines, EntryAndRestoreLinesKeepFieldOrderAndLeaveAbsentMembersOut) {
  EXPECT_EQ(kLineA, R"({"id":"a","at":1700000000000,"by":{"displayName":"w","userId":"w"},)"
                    R"("description":"Words","changed":[{"path":"x.json","oid":"0a"}]})");
  EXPECT_EQ(kLineB,
            R"({"id":"b","parent":"a","at":1700000000000,"by":{"displayName":"w","userId":"w"},)"
            R"("description":"Words","changed":[{"path":"x.json"}]})");
  const BeforeRestore record{-5, "before-restore", {{"a\"\n\xC3\xA9", std::nullopt}}};
  EXPECT_EQ(before_restore_line(record),
            "{\"at\":-5,\"from\":\"before-restore\",\"files\":[{\"path\":\"a\\\"\\n\xC3\xA9\"}]}");
  EXPECT_EQ(parse_before_restore(before_restore_line(record)), record);
}

// One journal file's text and the entries a read answers (none: the unreadable-versions error),
// then what the file holds after one append of entry "c".
struct LinesCase {
  const char* name;
  std::string text;
  std::optional<std::vector<std::string>> ids;
  std::string after_append;
};

TEST(JournalLines, ReadingAndAppendingFollowTheLineRules) {
  const std::string c = entry_line(entry("c", "b", {}));
  const std::vector<LinesCase> cases = {
      {"empty file", "", std::vector<std::string>{}, c + "\n"},
      {"two whole lines", kLineA + "\n" + kLineB + "\n", std::vector<std::string>{"a", "b"},
       kLineA + "\n" + kLineB + "\n" + c + "\n"},
      {"blank lines skipped", "\n  \t\n" + kLineA + "\n\n", std::vector<std::string>{"a"},
       "\n  \t\n" + kLineA + "\n\n" + c + "\n"},
      {"last line unterminated but whole", kLineA + "\n" + kLineB,
       std::vector<std::string>{"a", "b"}, kLineA + "\n" + kLineB + "\n" + c + "\n"},
      {"torn last line", kLineA + "\n" + kLineB.substr(0, 20), std::vector<std::string>{"a"},
       kLineA + "\n" + c + "\n"},
      {"only a torn line", kLineB.substr(0, 20), std::vector<std::string>{}, c + "\n"},
      {"garbage line", kLineA + "\nnot json\n" + kLineB + "\n", std::nullopt, ""},
      {"complete part not UTF-8", kLineA + "\n\xFF\n", std::nullopt, ""},
      {"member named twice",
       R"({"id":"a","id":"b","at":1,"by":null,"description":"d","changed":[]})"
       "\n",
       std::nullopt, ""},
      {"at with a fraction",
       R"({"id":"a","at":2.5,"by":null,"description":"d","changed":[]})"
       "\n",
       std::nullopt, ""},
      {"at beyond 64 bits",
       R"({"id":"a","at":9223372036854775808,"by":null,"description":"d","changed":[]})"
       "\n",
       std::nullopt, ""},
      {"missing description",
       R"({"id":"a","at":1,"by":null,"changed":[]})"
       "\n",
       std::nullopt, ""},
      {"null parent and oid absent, unknown members ignored",
       R"({"changed":[{"oid":null,"path":"p"}],"extra":[1],"description":"d","by":null,"at":-1,)"
       R"("parent":null,"id":"a"})"
       "\n",
       std::vector<std::string>{"a"}, ""},
  };
  for (const LinesCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const stdfs::path versions = dir.path() / "versions";
    dir.write("versions/journal.jsonl", test.text);
    auto read = read_journal(versions);
    if (!test.ids) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), unreadable_versions_error());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_text();
    std::vector<std::string> ids;
    for (const Entry& e : *read) ids.push_back(e.id);
    EXPECT_EQ(ids, *test.ids);
    if (test.after_append.empty()) continue;
    ASSERT_TRUE(append_json_line(versions, kJournalFile, entry("c", "b", {})).has_value());
    EXPECT_EQ(TempDir::read(versions / "journal.jsonl"), test.after_append);
  }
}

TEST(JournalLines, MissingStoreReadsAsEmpty) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  EXPECT_EQ(read_journal(versions)->size(), 0u);
  EXPECT_EQ(read_restores(versions)->size(), 0u);
  EXPECT_EQ(*latest_entry(versions), std::nullopt);
  EXPECT_TRUE(published_state(versions)->empty());
  EXPECT_EQ(state_at(versions, "a").error(), unknown_version_error());
  EXPECT_FALSE(stdfs::exists(versions));
}

TEST(JournalLines, AppendCreatesTheFolderAndRestoresReadBack) {
  TempDir dir;
  // The store's folder is made in its project root, which is there.
  stdfs::create_directories(dir.path() / "deep");
  const stdfs::path versions = dir.path() / "deep" / "versions";
  const BeforeRestore first{7, "v1", {{"a.json", "0a"}, {"b.json", std::nullopt}}};
  const BeforeRestore second{8, "before-restore", {}};
  ASSERT_TRUE(append_json_line(versions, kRestoresFile, first).has_value());
  ASSERT_TRUE(append_json_line(versions, kRestoresFile, second).has_value());
  EXPECT_EQ(*read_restores(versions), (std::vector<BeforeRestore>{first, second}));
}

// A link at the store's folder or at a list fails the append before anything is written, wherever
// it leads: nothing is made there, and what the link points at is never appended to.
TEST(JournalLines, AnAppendThroughALinkFailsAndWritesNothingWhereItLeads) {
  struct LinkCase {
    const char* link;
    std::string_view file;
    // Whether the link leads to the outside folder itself, or to a file in it.
    bool to_folder;
  };
  const std::vector<LinkCase> cases{
      {"versions", kJournalFile, true},
      {"versions/journal.jsonl", kJournalFile, false},
      {"versions/restores.jsonl", kRestoresFile, false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    const stdfs::path root = dir.path() / "project";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(root / "versions");
    dir.write("outside/list.jsonl", kLineA + "\n");
    stdfs::remove(root / c.link);
    stdfs::create_symlink(c.to_folder ? outside : outside / "list.jsonl", root / c.link);
    auto appended = c.file == kJournalFile
                        ? append_json_line(root / "versions", c.file, entry("c", "a", {}))
                        : append_json_line(root / "versions", c.file, BeforeRestore{1, "v", {}});
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(
        appended.error(),
        CommandError::from_io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    EXPECT_EQ(TempDir::read(outside / "list.jsonl"), kLineA + "\n");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
  }
}

// Appends one line to `file` of the store `versions`: an entry to the journal, a record to the
// restores.
std::expected<void, CommandError> append_to(const stdfs::path& versions, std::string_view file) {
  return file == kJournalFile ? append_json_line(versions, file, entry("c", "a", {}))
                              : append_json_line(versions, file, BeforeRestore{1, "v", {}});
}

// A named pipe under a list's name, with no reader: the append fails as a file failure at once,
// without waiting for a reader, and the pipe stays.
TEST(JournalLines, AnAppendToAPipeFailsWithoutWaiting) {
  for (const std::string_view file : {kJournalFile, kRestoresFile}) {
    SCOPED_TRACE(file);
    TempDir dir;
    stdfs::create_directories(dir.path() / "versions");
    ASSERT_TRUE(testing::make_fifo(dir.path() / "versions" / file));
    auto appended = append_to(dir.path() / "versions", file);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message(), "StorLoom could not read that file.");
    EXPECT_EQ(stdfs::status(dir.path() / "versions" / file).type(), stdfs::file_type::fifo);
  }
}

// `versions` moved away and a link to another folder put in its place right before the list is
// opened: the append fails and nothing is made in the folder the link leads to.
TEST(JournalLines, AStoreFolderSwappedForALinkBeforeTheOpenGetsNothingMadeWhereItLeads) {
  for (const std::string_view file : {kJournalFile, kRestoresFile}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const stdfs::path root = dir.path() / "project";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(root / "versions");
    stdfs::create_directories(outside);
    testing::ScriptedOps ops;
    ops.before_open_append = [&](const stdfs::path&) {
      stdfs::rename(root / "versions", root / "versions-moved");
      stdfs::create_directory_symlink(outside, root / "versions");
    };
    {
      fs::ScopedFileOps installed(ops);
      auto appended = append_to(root / "versions", file);
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().message(), "StorLoom could not read that file.");
    }
    EXPECT_TRUE(stdfs::is_empty(outside));
  }
}

TEST(Replay, StatesFollowTheJournalAndStopAtTheGivenVersion) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  ASSERT_TRUE(append_json_line(versions, kJournalFile,
                               entry("v1", std::nullopt, {{"a", "01"}, {"b", "02"}}))
                  .has_value());
  ASSERT_TRUE(append_json_line(versions, kJournalFile,
                               entry("v2", "v1", {{"a", "03"}, {"b", std::nullopt}}))
                  .has_value());
  EXPECT_EQ(*state_at(versions, "v1"), (VersionState{{"a", "01"}, {"b", "02"}}));
  EXPECT_EQ(*state_at(versions, "v2"), (VersionState{{"a", "03"}}));
  EXPECT_EQ(*published_state(versions), (VersionState{{"a", "03"}}));
  EXPECT_EQ(state_at(versions, "V1").error(), unknown_version_error());
  EXPECT_EQ((*latest_entry(versions))->id, "v2");
}

}  // namespace
}  // namespace storloom::versions
