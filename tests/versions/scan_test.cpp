// The scan of the current project and its cache: unchanged files are not opened, and a cached
// oid is trusted only for files older than the scan that cached it.
#include "versions/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"

namespace storloom::versions {
namespace {

using testing::ScriptedOps;
using testing::TempDir;
namespace stdfs = std::filesystem;

std::string oid(std::string_view bytes) { return *crypto::sha256_hex(bytes); }

timespec modified_of(const stdfs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0);
  return status.st_mtim;
}

void set_modified(const stdfs::path& file, timespec time) {
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec seconds_from_now(int seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += seconds;
  return now;
}

// A project of three files, all stamped ten seconds ago.
struct Project {
  TempDir dir;
  stdfs::path root = dir.path();
  Project() {
    for (const char* name : {"project.storloom.json", "scripts/a.script.json", "notes.txt"}) {
      set_modified(dir.write(name, std::string("content of ") + name), seconds_from_now(-10));
    }
    dir.write("versions/journal.jsonl", "not a project file\n");
    dir.write(".hidden", "not a project file");
    // A write under way, and a name that only looks like one: neither is a project file.
    dir.write("scripts/" + fs::temporary_name("a.script.json", 4'194'305, 1, 2), "partial");
    dir.write("scripts/b.script.json.storloom-tmp", "not a project file");
  }
};

TEST(Scan, AnswersTheOidOfEveryProjectFile) {
  Project p;
  EXPECT_EQ(*scan_project(p.root),
            (VersionState{{"notes.txt", oid("content of notes.txt")},
                          {"project.storloom.json", oid("content of project.storloom.json")},
                          {"scripts/a.script.json", oid("content of scripts/a.script.json")}}));
  EXPECT_TRUE(stdfs::exists(scan_cache_path(p.root)));
}

TEST(Scan, AnUnchangedProjectOpensNoFileAndADeletedCacheGivesTheSameOids) {
  Project p;
  const VersionState first = *scan_project(p.root);
  ScriptedOps ops;
  {
    fs::ScopedFileOps installed(ops);
    EXPECT_EQ(*scan_project(p.root), first);
  }
  EXPECT_EQ(ops.opened_for_read, std::vector<stdfs::path>{scan_cache_path(p.root)});

  stdfs::remove(scan_cache_path(p.root));
  ScriptedOps counting;
  {
    fs::ScopedFileOps installed(counting);
    EXPECT_EQ(*scan_project(p.root), first);
  }
  EXPECT_EQ(counting.opened_for_read.size(), 1u + first.size());
}

TEST(Scan, TheCacheIsRewrittenOnlyWhenTheScanLearnedSomething) {
  Project p;
  const stdfs::path cache = scan_cache_path(p.root);
  (void)*scan_project(p.root);
  struct stat first {};
  ASSERT_EQ(::stat(cache.c_str(), &first), 0);
  (void)*scan_project(p.root);
  struct stat again {};
  ASSERT_EQ(::stat(cache.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino) << "an unchanged project rewrote the cache";

  // A changed file, a new one and a removed one each bring a new cache that the next scan
  // trusts for every file it did not hash again.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { set_modified(p.dir.write("notes.txt", "changed"), seconds_from_now(-5)); },
           [&] { set_modified(p.dir.write("added.txt", "new"), seconds_from_now(-5)); },
           [&] { stdfs::remove(p.root / "added.txt"); }}) {
    change();
    struct stat before {};
    ASSERT_EQ(::stat(cache.c_str(), &before), 0);
    const VersionState state = *scan_project(p.root);
    struct stat after {};
    ASSERT_EQ(::stat(cache.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    ScriptedOps ops;
    {
      fs::ScopedFileOps installed(ops);
      EXPECT_EQ(*scan_project(p.root), state);
    }
    EXPECT_EQ(ops.opened_for_read, std::vector<stdfs::path>{cache});
  }
}

TEST(Scan, ABrokenCacheIsIgnored) {
  for (const char* cache : {"", "[]", R"({"notes.txt":{"revision":"1:1"}})", "{\"a\":1}"}) {
    Project p;
    const VersionState want = *scan_project(p.root);
    p.dir.write(".storloom/cache/versions-scan.json", cache);
    EXPECT_EQ(*scan_project(p.root), want) << cache;
  }
}

// A same-size rewrite that puts the file's time back: the cached oid stands only when that time
// predates the scan that wrote the cache.
TEST(Scan, SameSizeRewritesWithTheTimePutBack) {
  struct Case {
    const char* name;
    int stamp_from_now;
    bool hashed_again;
  };
  for (const Case& test :
       {Case{"time before the scan", -10, false}, Case{"time set ahead", 60, true}}) {
    SCOPED_TRACE(test.name);
    Project p;
    const stdfs::path file = p.root / "notes.txt";
    set_modified(p.dir.write("notes.txt", "first words"), seconds_from_now(test.stamp_from_now));
    const timespec stamp = modified_of(file);
    ASSERT_EQ(scan_project(p.root)->at("notes.txt"), oid("first words"));
    set_modified(p.dir.write("notes.txt", "other words"), stamp);
    EXPECT_EQ(scan_project(p.root)->at("notes.txt"),
              oid(test.hashed_again ? "other words" : "first words"));
  }
}

// A file stamped after a scan began, and rewritten with the same size and time after that scan
// read it: the cache, written ticks later, must not hide the rewrite.
TEST(Scan, ARewriteWithinTheScanIsNotHiddenByTheCache) {
  Project p;
  const stdfs::path file = p.root / "notes.txt";
  const stdfs::path cache = scan_cache_path(p.root);
  ASSERT_TRUE(scan_project(p.root).has_value());

  ScriptedOps ops;
  timespec stamp{};
  int notes_fd = -1;
  ops.before_open_read = [&](const stdfs::path& path) {
    // The cache is read after the scan began and before any file is looked at.
    if (path == cache) {
      p.dir.write("notes.txt", "first words");
      stamp = modified_of(file);
    }
  };
  ops.before_read = [&](int fd, off_t offset) {
    if (offset == 0) {
      char link[64];
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, n) == file.string()) notes_fd = fd;
    }
    if (fd == notes_fd && offset == static_cast<off_t>(std::string("first words").size())) {
      p.dir.write("notes.txt", "later words");
      set_modified(file, stamp);
      notes_fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  {
    fs::ScopedFileOps installed(ops);
    ASSERT_EQ(scan_project(p.root)->at("notes.txt"), oid("first words"));
  }
  EXPECT_EQ(scan_project(p.root)->at("notes.txt"), oid("later words"));
}

TEST(Scan, AFileThatCannotBeReadFailsTheScanAndKeepsTheCache) {
  Project p;
  ASSERT_TRUE(scan_project(p.root).has_value());
  const std::string before = TempDir::read(scan_cache_path(p.root));
  p.dir.write("new.txt", "new");
  ScriptedOps ops;
  ops.failing[testing::Call::kOpenRead] = std::make_error_code(std::errc::permission_denied);
  {
    fs::ScopedFileOps installed(ops);
    auto scanned = scan_project(p.root);
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error(),
              CommandError::from_io(std::make_error_code(std::errc::permission_denied)));
  }
  EXPECT_EQ(TempDir::read(scan_cache_path(p.root)), before);
}

}  // namespace
}  // namespace storloom::versions
