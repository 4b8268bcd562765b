// The object store: content addressing, damaged and missing objects, and failures while
// storing.
#include "versions/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "crypto/sha256.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"
#include "versions/records.h"

namespace storloom::versions {
namespace {

using testing::Call;
using testing::ScriptedOps;
using testing::TempDir;
namespace stdfs = std::filesystem;

// Every file below the folder, as relative paths.
std::vector<std::string> files_below(const stdfs::path& folder) {
  std::vector<std::string> out;
  if (!stdfs::exists(folder)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(stdfs::relative(entry.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Objects, EqualBytesAreStoredOnceUnderTheirDigest) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  // Larger than one chunk, so the streamed copy is exercised.
  const std::string bytes(200'000, 'x');
  const std::string oid = *crypto::sha256_hex(bytes);
  EXPECT_EQ(*store_object(versions, bytes), oid);
  const stdfs::path file = dir.write("take.bin", bytes);
  EXPECT_EQ(*store_file(versions, file), oid);
  EXPECT_EQ(files_below(versions),
            std::vector<std::string>{"objects/" + oid.substr(0, 2) + "/" + oid.substr(2)});
  EXPECT_EQ(*read_object(versions, oid), bytes);
  EXPECT_EQ(*store_object(versions, ""), *crypto::sha256_hex(""));
  EXPECT_EQ(*read_object(versions, *crypto::sha256_hex("")), "");
}

TEST(Objects, AHandEditedObjectReadsAsDamagedAndIsRewrittenByTheNextStore) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  const std::string oid = *store_object(versions, "scene text");
  const stdfs::path path = *object_path(versions, oid);
  dir.write(stdfs::relative(path, dir.path()).string(), "scene text, edited");
  EXPECT_EQ(read_object(versions, oid).error(), damaged_object_error());
  EXPECT_EQ(*store_object(versions, "scene text"), oid);
  EXPECT_EQ(*read_object(versions, oid), "scene text");
  EXPECT_EQ(files_below(versions).size(), 1u);
}

TEST(Objects, MissingCapitalisedAndMalformedOids) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  const std::string oid = *store_object(versions, "words");
  std::string upper = oid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Looked up under the name exactly as given: not there on a case-sensitive file system.
  EXPECT_EQ(read_object(versions, upper).error(), missing_object_error());
  EXPECT_EQ(read_object(versions, *crypto::sha256_hex("other")).error(), missing_object_error());
  for (const char* bad : {"", "ab", "abg", "../../etc", "0a/b"}) {
    EXPECT_EQ(read_object(versions, bad).error(), unreadable_versions_error()) << bad;
  }
  // An oid of another length never matches the content check.
  std::string longer = oid + "0";
  dir.write(stdfs::relative(*object_path(versions, longer), dir.path()).string(), "words");
  EXPECT_EQ(read_object(versions, longer).error(), damaged_object_error());
}

TEST(Objects, FailuresWhileStoringLeaveNoObjectAndNoTemporary) {
  const std::vector<std::pair<Call, std::error_code>> failures = {
      {Call::kWrite, std::make_error_code(std::errc::no_space_on_device)},
      {Call::kFlushData, std::make_error_code(std::errc::io_error)},
      {Call::kRename, std::make_error_code(std::errc::io_error)},
      {Call::kCreate, std::make_error_code(std::errc::no_space_on_device)},
  };
  for (const auto& [call, error] : failures) {
    TempDir dir;
    const stdfs::path versions = dir.path() / "versions";
    const stdfs::path file = dir.write("take.bin", std::string(70'000, 't'));
    ScriptedOps ops;
    ops.failing[call] = error;
    {
      fs::ScopedFileOps installed(ops);
      auto stored = store_file(versions, file);
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error(), CommandError::from_io(error));
    }
    EXPECT_EQ(files_below(versions), std::vector<std::string>{});
    // The next store, without the failure, succeeds.
    EXPECT_EQ(*store_file(versions, file), *crypto::sha256_hex(std::string(70'000, 't')));
  }
}

// A link at the store's folder, at objects/ or at a shard fails the store, wherever it leads:
// nothing is made or written there.
TEST(Objects, AStoreThroughALinkFailsAndWritesNothingWhereItLeads) {
  const std::string bytes = "scene text";
  const std::string oid = *crypto::sha256_hex(bytes);
  for (const std::string& link : {std::string("versions"), std::string("versions/objects"),
                                  "versions/objects/" + oid.substr(0, 2)}) {
    SCOPED_TRACE(link);
    TempDir dir;
    const stdfs::path root = dir.path() / "project";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories((root / link).parent_path());
    stdfs::create_directory_symlink(outside, root / link);
    const stdfs::path versions = root / "versions";
    for (bool from_file : {false, true}) {
      auto stored = from_file ? store_file(versions, dir.write("take.bin", bytes))
                              : store_object(versions, bytes);
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(
          stored.error(),
          CommandError::from_io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    }
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_TRUE(testing::writer_temporaries_below(root).empty());
  }
}

// A shard moved away between the object's write and its rename into the shard takes the object
// along: the rename goes through the shard's own descriptor, so whatever was put in the shard's
// place is never followed, and the object is then looked up where readers find it. The store
// fails unless the object is there, an intact copy (another writer of the same bytes).
TEST(Objects, AShardMovedAwayBeforeTheRenameFailsTheStoreUnlessTheObjectIsThere) {
  const std::string bytes = "scene text";
  const std::string oid = *crypto::sha256_hex(bytes);
  struct Case {
    const char* put_in_place;
    std::optional<std::errc> error;
  };
  const std::vector<Case> cases = {
      {"a link", std::errc::too_many_symbolic_link_levels},
      {"nothing", std::errc::no_such_file_or_directory},
      {"an empty folder", std::errc::no_such_file_or_directory},
      {"a folder with other bytes under the name", std::errc::too_many_symbolic_link_levels},
      {"a folder with an intact copy", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put_in_place);
    TempDir dir;
    const stdfs::path versions = dir.path() / "project" / "versions";
    const stdfs::path shard = versions / "objects" / oid.substr(0, 2);
    const stdfs::path aside = dir.path() / "project" / "aside";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(versions.parent_path());
    const std::string what = c.put_in_place;
    const std::string object = "project/versions/objects/" + oid.substr(0, 2) + "/" + oid.substr(2);
    ScriptedOps ops;
    ops.before_rename = [&](const stdfs::path&, const stdfs::path&) {
      if (stdfs::exists(aside)) return;
      stdfs::rename(shard, aside);
      if (what == "a link") stdfs::create_directory_symlink(outside, shard);
      if (what.starts_with("a folder")) stdfs::create_directory(shard);
      if (what.ends_with("under the name")) dir.write(object, "other");
      if (what.ends_with("intact copy")) dir.write(object, bytes);
    };
    std::expected<std::string, CommandError> stored;
    {
      fs::ScopedFileOps installed(ops);
      stored = store_object(versions, bytes);
    }
    if (c.error) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error(), CommandError::from_io(std::make_error_code(*c.error)));
    } else {
      ASSERT_TRUE(stored.has_value()) << stored.error().to_text();
      EXPECT_EQ(*read_object(versions, oid), bytes);
    }
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_EQ(files_below(aside), std::vector<std::string>{oid.substr(2)});
    EXPECT_TRUE(testing::writer_temporaries_below(dir.path()).empty());
  }
}

// A batch that ends before make_durable (a publish whose next file could not be read) leaves no
// object and no temporary.
TEST(Objects, ABatchEndedBeforeItWasMadeDurableLeavesNothing) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  {
    ObjectBatch batch(versions);
    ASSERT_TRUE(batch.store("one").has_value());
    ASSERT_TRUE(batch.store_file(dir.write("two.txt", "two")).has_value());
  }
  EXPECT_EQ(files_below(versions), std::vector<std::string>{});
}

// A batch killed between its renames and its folders' flushes, or another program, can leave an
// object in place whose name is in the page cache only. A store that finds such an object whole
// flushes it, and the folders on its way, before its caller names it: once per object in a
// process, and again after a flush that failed. An object the process flushed when it stored it
// is not flushed again.
TEST(Objects, AnObjectFoundWholeIsFlushedOncePerProcess) {
  TempDir dir;
  const stdfs::path versions = dir.path() / "versions";
  const std::string oid = *crypto::sha256_hex("line one");
  dir.write(stdfs::relative(*object_path(versions, oid), dir.path()).string(), "line one");
  const stdfs::path object = stdfs::canonical(*object_path(versions, oid));
  ScriptedOps ops;
  fs::ScopedFileOps installed(ops);
  auto object_flushes = [&] { return std::ranges::count(ops.flushed_files, object); };

  const std::error_code io = std::make_error_code(std::errc::io_error);
  ops.failing[Call::kFlushData] = io;
  EXPECT_EQ(store_object(versions, "line one").error(), CommandError::from_io(io));
  ops.failing.clear();
  ops.flushed_files.clear();
  ops.flushed_folders.clear();
  EXPECT_EQ(*store_object(versions, "line one"), oid);
  EXPECT_EQ(object_flushes(), 1);
  for (const stdfs::path& folder : {object.parent_path(), object.parent_path().parent_path(),
                                    object.parent_path().parent_path().parent_path()}) {
    EXPECT_TRUE(std::ranges::any_of(ops.flushed_folders, [&](const stdfs::path& flushed) {
      return stdfs::canonical(flushed) == folder;
    })) << folder;
  }
  EXPECT_EQ(*store_object(versions, "line one"), oid);
  EXPECT_EQ(*store_file(versions, dir.write("same.txt", "line one")), oid);
  EXPECT_EQ(object_flushes(), 1);

  const std::string stored = *store_object(versions, "line two");
  const stdfs::path second = stdfs::canonical(*object_path(versions, stored));
  EXPECT_EQ(*store_object(versions, "line two"), stored);
  EXPECT_EQ(std::ranges::count(ops.flushed_files, second), 0);
  EXPECT_EQ(files_below(versions).size(), 2u);
}

}  // namespace
}  // namespace storloom::versions
