// Publish on a seated project: failures injected while storing and appending leave no entry and
// the project as it was, and a large file that is no unit is published in bounded memory.
#include "saves/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "fs/atomic_file.h"
#include "index/open_index.h"
#include "index/project_index.h"
#include "state/app_state.h"
#include "state/project_session.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"
#include "versions/journal.h"
#include "versions/objects.h"

namespace storloom::versions {
namespace {

using testing::Call;
using testing::ScriptedOps;
using testing::TempDir;
namespace stdfs = std::filesystem;

const json::Value kUnitA{{"kind", "script"}, {"script", "a"}};
const json::Value kActor{{"displayName", "tester"}, {"userId", "tester"}};

struct Seated {
  TempDir dir;
  stdfs::path root = dir.path() / "project";
  state::AppState app_state;

  Seated() {
    stdfs::create_directories(root);
    auto database = index::open_index(root);
    EXPECT_TRUE(database.has_value());
    auto index = std::make_shared<index::ProjectIndex>(std::move(*database));
    EXPECT_TRUE(app_state.replace_session(std::make_unique<state::ProjectSession>(root, index))
                    .has_value());
  }

  // Every project file and every file of the store, with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
      const std::string relative = stdfs::relative(entry.path(), root).string();
      if (relative.starts_with(".storloom") || !entry.is_regular_file()) continue;
      out[relative] = TempDir::read(entry.path());
    }
    return out;
  }
};

TEST(Publish, FailuresWhileStoringOrAppendingWriteNoEntry) {
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  const std::error_code io = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* name;
    Call call;
    std::error_code error;
    bool only_appends;
  };
  for (const Case& test : {Case{"disk full storing", Call::kWrite, full, false},
                           Case{"an object's flush failing", Call::kFlushData, io, false},
                           Case{"disk full appending", Call::kWrite, full, true},
                           Case{"fsync failing appending", Call::kFlush, io, true}}) {
    SCOPED_TRACE(test.name);
    Seated s;
    s.dir.write("project/scripts/a.script.json", "{\"v\": 1}");
    ASSERT_TRUE(saves::publish(s.app_state, {kUnitA}, "First", kActor).has_value());
    s.dir.write("project/scripts/a.script.json", "{\"v\": 2}");
    s.dir.write("project/notes.txt", "notes");
    const auto before = s.files();

    ScriptedOps ops;
    ops.fault = [&](Call call, int fd) {
      const bool append =
          std::find(ops.append_fds.begin(), ops.append_fds.end(), fd) != ops.append_fds.end();
      return call == test.call && append == test.only_appends ? test.error : std::error_code();
    };
    {
      fs::ScopedFileOps installed(ops);
      auto published = saves::publish(s.app_state, {kUnitA}, "Second", kActor);
      ASSERT_FALSE(published.has_value());
      EXPECT_EQ(published.error(), CommandError::from_io(test.error));
    }
    auto after = s.files();
    // Objects stored before the failure may stay; nothing else changed.
    std::erase_if(after, [&](const auto& file) {
      return file.first.starts_with("versions/objects/") && !before.contains(file.first);
    });
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_journal(s.root / "versions")->size(), 1u);
    EXPECT_TRUE(saves::publish(s.app_state, {kUnitA}, "Second", kActor).has_value());
    EXPECT_EQ(read_journal(s.root / "versions")->size(), 2u);
  }
}

// Enough files that the objects' flushes run on the flush queue's threads.
constexpr int kManyFiles = 40;

void write_many(Seated& s, std::string_view round) {
  for (int i = 0; i < kManyFiles; ++i) {
    s.dir.write("project/notes/n" + std::to_string(i) + ".txt",
                "note " + std::to_string(i) + " " + std::string(round));
  }
}

// Every object a line names is whole on the device, under its name, with its shard folder, objects/
// and versions/ flushed, before the line is appended.
TEST(Publish, EveryObjectIsOnTheDeviceBeforeTheLineNamesIt) {
  Seated s;
  s.dir.write("project/scripts/a.script.json", "{\"v\": 1}");
  write_many(s, "first");
  ScriptedOps ops;
  {
    fs::ScopedFileOps installed(ops);
    ASSERT_TRUE(saves::publish(s.app_state, {kUnitA}, "First", kActor).has_value());
  }
  const stdfs::path versions = s.root / "versions";
  std::size_t line = ops.events.size();
  for (std::size_t i = 0; i < ops.events.size(); ++i) {
    if (ops.events[i].call == Call::kOpenAppend && ops.events[i].path == versions / kJournalFile) {
      line = i;
    }
  }
  ASSERT_LT(line, ops.events.size());
  auto before_line = [&](Call call, const stdfs::path& path, bool to) {
    for (std::size_t i = 0; i < line; ++i) {
      const auto& event = ops.events[i];
      if (event.call == call && (to ? event.to : event.path) == path) return i;
    }
    return ops.events.size();
  };
  const auto entries = *read_journal(versions);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].changed.size(), kManyFiles + 1u);
  for (const FileChange& change : entries[0].changed) {
    SCOPED_TRACE(change.path);
    const stdfs::path object = *object_path(versions, *change.oid);
    const std::size_t renamed = before_line(Call::kRename, object, true);
    ASSERT_LT(renamed, line);
    EXPECT_LT(before_line(Call::kFlushData, ops.events[renamed].path, false), renamed);
    EXPECT_LT(before_line(Call::kFlushFolder, object.parent_path(), false), line);
    EXPECT_EQ(TempDir::read(object), TempDir::read(s.root / change.path));
  }
  for (const stdfs::path& folder : {versions / "objects", versions}) {
    EXPECT_LT(before_line(Call::kFlushFolder, folder, false), line) << folder;
  }
}

// One object's flush failing among many, on the queue's threads: no line, no temporary, and the
// next publish puts every object in place.
TEST(Publish, AFailedFlushAmongManyWritesNoEntry) {
  Seated s;
  s.dir.write("project/scripts/a.script.json", "{\"v\": 1}");
  write_many(s, "first");
  const std::error_code io = std::make_error_code(std::errc::io_error);
  std::atomic<int> flushes = 0;
  ScriptedOps ops;
  ops.fault = [&](Call call, int) {
    return call == Call::kFlushData && ++flushes == kManyFiles / 2 ? io : std::error_code();
  };
  {
    fs::ScopedFileOps installed(ops);
    auto published = saves::publish(s.app_state, {kUnitA}, "First", kActor);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error(), CommandError::from_io(io));
  }
  const stdfs::path versions = s.root / "versions";
  EXPECT_TRUE(read_journal(versions)->empty());
  EXPECT_TRUE(testing::temporaries_in(versions / "objects").empty());
  ASSERT_TRUE(saves::publish(s.app_state, {kUnitA}, "First", kActor).has_value());
  const auto entries = *read_journal(versions);
  ASSERT_EQ(entries.size(), 1u);
  for (const FileChange& change : entries[0].changed) {
    EXPECT_EQ(read_object(versions, *change.oid), TempDir::read(s.root / change.path))
        << change.path;
  }
}

// A publish killed before it renamed its objects left temporaries in the store and beside the
// scan cache; the next publish removes the old ones before it scans, and keeps a fresh one
// (another process may be writing it) and a file that only looks like one, which no version
// names.
TEST(Publish, FirstRemovesTheOldTemporariesAKilledPublishLeft) {
  Seated s;
  s.dir.write("project/scripts/a.script.json", "{\"v\": 1}");
  const pid_t gone = 4'194'305;
  const std::vector<stdfs::path> old = {
      s.dir.write("project/versions/objects/" + fs::temporary_name("object", gone, 1, 2), "x"),
      s.dir.write("project/.storloom/cache/" + fs::temporary_name("versions-scan.json", gone, 3, 4),
                  "{"),
      s.dir.write("project/scripts/" + fs::temporary_name("a.script.json", gone, 5, 6), "{")};
  const stdfs::path fresh =
      s.dir.write("project/versions/objects/" + fs::temporary_name("object", gone, 7, 8), "y");
  const stdfs::path look_alike = s.dir.write("project/scripts/b.storloom-tmp", "z");
  for (const stdfs::path& file : old) testing::set_age(file, std::chrono::minutes(10));
  testing::set_age(look_alike, std::chrono::minutes(10));

  ASSERT_TRUE(saves::publish(s.app_state, {kUnitA}, "First", kActor).has_value());
  for (const stdfs::path& file : old) EXPECT_FALSE(stdfs::exists(file)) << file;
  EXPECT_TRUE(stdfs::exists(fresh));
  EXPECT_TRUE(stdfs::exists(look_alike));
  const auto entries = *read_journal(s.root / "versions");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].changed.size(), 1u);
  EXPECT_EQ(entries[0].changed[0].path, "scripts/a.script.json");
}

// The peak resident size of this process, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// STORLOOM_TEST_LARGE_FILE_MIB sets the size (96 by default; 512 by hand).
TEST(Publish, ALargeFileIsPublishedInBoundedMemory) {
  long mib = 96;
  if (const char* size = std::getenv("STORLOOM_TEST_LARGE_FILE_MIB")) mib = std::atol(size);
  Seated s;
  s.dir.write("project/scripts/a.script.json", "{}");
  {
    std::ofstream take(s.root / "take.wav", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (long i = 0; i < mib; ++i) {
      chunk[i % chunk.size()] = static_cast<char>(i);
      take.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const long before = peak_resident_kib();
  ASSERT_GT(before, 0);
  auto published = saves::publish(s.app_state, {kUnitA}, "With the take", kActor);
  ASSERT_TRUE(published.has_value()) << published.error().to_text();
  EXPECT_LT(peak_resident_kib() - before, 32 * 1024);
  const auto entries = *read_journal(s.root / "versions");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].changed.size(), 2u);
}

}  // namespace
}  // namespace storloom::versions
