// The shared restore writer with failures injected through fs::file_ops(): a write or removal
// failing at the third target puts the earlier ones back and keeps the record; a failure before
// the record changes no project file and says so. And a restored file's revision token is new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs/revision.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"
#include "versions/journal.h"
#include "versions/objects.h"
#include "versions/operations.h"

namespace storloom::versions {
namespace {

using operations::Target;
using testing::Call;
using testing::ScriptedOps;
using testing::TempDir;
namespace stdfs = std::filesystem;

// Fails the rename onto, or the removal of, one chosen file; everything else is real.
class FailingAt : public ScriptedOps {
 public:
  stdfs::path file;
  std::error_code error;

  std::error_code rename(const stdfs::path& from, const stdfs::path& to) override {
    if (to == file) return error;
    return ScriptedOps::rename(from, to);
  }
  // The writers below the project root rename by name within the file's folder.
  using ScriptedOps::rename_at;
  std::error_code rename_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) override {
    if (to == file.filename().native()) return error;
    return ScriptedOps::rename_at(from_dir, from, to_dir, to);
  }
  // And remove by name within the file's folder.
  std::error_code remove_at(int dir, const std::string& name) override {
    if (name == file.filename().native()) return error;
    return ScriptedOps::remove_at(dir, name);
  }
};

struct Project {
  TempDir dir;
  stdfs::path root = dir.path() / "project";
  stdfs::path versions = root / "versions";

  // Every project file with its bytes (the store aside).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
      const std::string relative = stdfs::relative(entry.path(), root).generic_string();
      if (relative.starts_with("versions") || !entry.is_regular_file()) continue;
      out[relative] = TempDir::read(entry.path());
    }
    return out;
  }
  std::string store(std::string_view bytes) const { return *store_object(versions, bytes); }
};

TEST(WriteRestore, AFailureAtTheThirdTargetPutsTheEarlierOnesBack) {
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  struct Case {
    const char* name;
    // The third target's new content; none removes it.
    std::optional<std::string> third;
  };
  for (const Case& test : {Case{"writing", "{\"c\": 2}"}, Case{"removing", std::nullopt}}) {
    SCOPED_TRACE(test.name);
    Project p;
    p.dir.write("project/scripts/a.script.json", "{\"a\": 1}");
    p.dir.write("project/scripts/c.script.json", "{\"c\": 1}");
    p.dir.write("project/scripts/d.script.json", "{\"d\": 1}");
    const std::vector<Target> targets{
        {"scripts/a.script.json", p.store("{\"a\": 0}")},
        {"scripts/n.script.json", p.store("{\"n\": 0}")},
        {"scripts/c.script.json", test.third ? std::optional(p.store(*test.third)) : std::nullopt},
        {"scripts/d.script.json", std::nullopt}};
    const auto before = p.files();

    FailingAt ops;
    ops.file = p.root / "scripts/c.script.json";
    ops.error = full;
    {
      fs::ScopedFileOps installed(ops);
      auto written = operations::write_restore(p.root, p.versions, targets, "v");
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), CommandError::from_io(full));
    }
    EXPECT_EQ(p.files(), before);

    // The record stays, naming what each file held; bringing it back changes nothing more.
    auto records = read_restores(p.versions);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    const BeforeRestore& record = records->front();
    EXPECT_EQ(record.from, "v");
    EXPECT_EQ(record.files,
              (std::vector<FileChange>{{"scripts/a.script.json", p.store("{\"a\": 1}")},
                                       {"scripts/n.script.json", std::nullopt},
                                       {"scripts/c.script.json", p.store("{\"c\": 1}")},
                                       {"scripts/d.script.json", p.store("{\"d\": 1}")}}));
    std::vector<Target> back;
    for (const FileChange& file : record.files) back.push_back({file.path, file.oid});
    ASSERT_TRUE(operations::write_restore(p.root, p.versions, back, "before-restore"));
    EXPECT_EQ(p.files(), before);
  }
}

// Enough targets that they are written several at once: one failing puts back every file
// written, and a file named twice ends with its last content.
TEST(WriteRestore, ManyTargetsAtOnce) {
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  struct Case {
    const char* name;
    // The script whose write fails, if any.
    std::optional<int> failing;
    // Whether script 3 is named once more at the end, with other content.
    bool named_twice;
  };
  for (const Case& test : {Case{"one failing", 6, false}, Case{"one named twice", {}, true}}) {
    SCOPED_TRACE(test.name);
    Project p;
    auto script = [](int i) { return "scripts/s" + std::to_string(i) + ".script.json"; };
    std::vector<Target> targets;
    for (int i = 0; i < 12; ++i) {
      p.dir.write("project/" + script(i), "{\"old\": " + std::to_string(i) + "}");
      targets.push_back({script(i), p.store("{\"new\": " + std::to_string(i) + "}")});
    }
    if (test.named_twice) targets.push_back({script(3), p.store("{\"last\": 3}")});
    const auto before = p.files();

    FailingAt ops;
    ops.file = p.root / script(test.failing.value_or(-1));
    ops.error = full;
    std::expected<void, CommandError> written;
    {
      fs::ScopedFileOps installed(ops);
      written = operations::write_restore(p.root, p.versions, targets, "v");
    }
    if (test.failing) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), CommandError::from_io(full));
      EXPECT_EQ(p.files(), before);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    auto after = before;
    for (int i = 0; i < 12; ++i) after[script(i)] = "{\"new\": " + std::to_string(i) + "}";
    after[script(3)] = "{\"last\": 3}";
    EXPECT_EQ(p.files(), after);
  }
}

TEST(WriteRestore, FailuresBeforeTheRecordChangeNothingAndSaySo) {
  const std::error_code io = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* name;
    Call call;
  };
  for (const Case& test : {Case{"storing the current content", Call::kCreate},
                           Case{"flushing the stored content", Call::kFlushData},
                           Case{"appending the record", Call::kOpenAppend},
                           Case{"reading the current content", Call::kOpenRead}}) {
    SCOPED_TRACE(test.name);
    Project p;
    p.dir.write("project/scripts/a.script.json", "{\"a\": 1}");
    const std::vector<Target> targets{{"scripts/a.script.json", p.store("{\"a\": 0}")}};
    const auto before = p.files();
    ScriptedOps ops;
    ops.failing[test.call] = io;
    {
      fs::ScopedFileOps installed(ops);
      auto written = operations::write_restore(p.root, p.versions, targets, "v");
      ASSERT_FALSE(written.has_value());
      const CommandError plain = CommandError::from_io(io);
      EXPECT_EQ(written.error().kind(), plain.kind());
      EXPECT_EQ(written.error().details(), plain.details());
      EXPECT_EQ(written.error().message(),
                plain.message() + " Nothing in the project was changed.");
    }
    EXPECT_EQ(p.files(), before);
    EXPECT_TRUE(read_restores(p.versions)->empty());
  }
}

// Where each flush, rename, removal and append of a restore fell, read from the fake's events.
struct Order {
  std::vector<ScriptedOps::Event> events;

  // The position of the first event of `call` whose path (or, for a rename, new name) passes
  // `test`; events.size() when there is none.
  std::size_t first(Call call, const std::function<bool(const ScriptedOps::Event&)>& test) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].call == call && test(events[i])) return i;
    }
    return events.size();
  }
  std::size_t last(Call call, const std::function<bool(const ScriptedOps::Event&)>& test) const {
    for (std::size_t i = events.size(); i-- > 0;) {
      if (events[i].call == call && test(events[i])) return i;
    }
    return events.size();
  }
};

// The crash rules with every call in view: each object's data is flushed before its rename and
// every object and shard folder before the record names them; each restored file is flushed
// before its rename, and its folder once, after the last rename or removal there and before the
// answer (not after each file).
TEST(WriteRestore, ObjectsBeforeTheRecordAndEachFileAndItsFolderBeforeTheAnswer) {
  Project p;
  const stdfs::path scripts = p.root / "scripts";
  const stdfs::path objects = p.versions / "objects";
  p.dir.write("project/scripts/a.script.json", "{\"a\": 1}");
  p.dir.write("project/scripts/b.script.json", "{\"b\": 1}");
  p.dir.write("project/scripts/gone.script.json", "{\"gone\": 1}");
  const std::vector<Target> targets{{"scripts/a.script.json", p.store("{\"a\": 0}")},
                                    {"scripts/b.script.json", p.store("{\"b\": 0}")},
                                    {"scripts/gone.script.json", std::nullopt}};
  ScriptedOps ops;
  {
    fs::ScopedFileOps installed(ops);
    ASSERT_TRUE(operations::write_restore(p.root, p.versions, targets, "v").has_value());
  }
  const Order order{ops.events};
  const std::size_t end = order.events.size();
  const std::size_t record = order.first(Call::kOpenAppend, [&](const auto& event) {
    return event.path == p.versions / kRestoresFile;
  });
  ASSERT_LT(record, end);

  // The current contents, stored as objects (none of them was in the store).
  const std::vector<FileChange> named = read_restores(p.versions)->front().files;
  for (const FileChange& change : named) {
    SCOPED_TRACE(change.path);
    ASSERT_TRUE(change.oid.has_value());
    const stdfs::path object = *object_path(p.versions, *change.oid);
    const std::size_t renamed =
        order.first(Call::kRename, [&](const auto& event) { return event.to == object; });
    const std::size_t flushed = order.first(Call::kFlushData, [&](const auto& event) {
      return event.path == order.events[renamed].path;
    });
    const std::size_t shard = order.last(
        Call::kFlushFolder, [&](const auto& event) { return event.path == object.parent_path(); });
    EXPECT_LT(flushed, renamed);
    EXPECT_LT(renamed, shard);
    EXPECT_LT(shard, record);
  }
  for (const stdfs::path& folder : {objects, p.versions}) {
    EXPECT_LT(order.first(Call::kFlushFolder, [&](const auto& e) { return e.path == folder; }),
              record)
        << folder;
  }

  // The project files: each content flushed before its rename, the folder after the last change.
  std::size_t last_change = 0;
  for (const char* name : {"a.script.json", "b.script.json"}) {
    SCOPED_TRACE(name);
    const std::size_t renamed =
        order.first(Call::kRename, [&](const auto& event) { return event.to == scripts / name; });
    ASSERT_LT(renamed, end);
    const std::size_t flushed = order.first(
        Call::kFlush, [&](const auto& event) { return event.path == order.events[renamed].path; });
    EXPECT_LT(record, flushed);
    EXPECT_LT(flushed, renamed);
    last_change = std::max(last_change, renamed);
  }
  const std::size_t removed = order.first(
      Call::kRemove, [&](const auto& event) { return event.path == scripts / "gone.script.json"; });
  ASSERT_LT(removed, end);
  last_change = std::max(last_change, removed);
  const auto is_scripts = [&](const auto& event) { return event.path == scripts; };
  const std::size_t folder = order.first(Call::kFlushFolder, is_scripts);
  ASSERT_LT(folder, end) << "the folder was not flushed";
  EXPECT_LT(last_change, folder);
  EXPECT_EQ(folder, order.last(Call::kFlushFolder, is_scripts));
  EXPECT_EQ(order.first(Call::kFlush, is_scripts), end) << "the folder was flushed after a file";
  EXPECT_EQ(p.files(),
            (std::map<std::string, std::string>{{"scripts/a.script.json", "{\"a\": 0}"},
                                                {"scripts/b.script.json", "{\"b\": 0}"}}));
}

// A window's save within the same clock tick must not pass its guard with the replaced file's
// token: a restored file of the same size never comes back with it.
TEST(WriteRestore, ARestoredFileNeverKeepsTheReplacedToken) {
  Project p;
  const stdfs::path file = p.dir.write("project/scripts/a.script.json", "{\"a\": 1}");
  // A time the kernel's clock will not pass during the test stands for a coarse tick.
  const timespec later{std::time(nullptr) + 3600, 500};
  const timespec times[2] = {later, later};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string replaced = *fs::revision_of(file);

  ASSERT_TRUE(operations::write_restore(p.root, p.versions,
                                        {{"scripts/a.script.json", p.store("{\"a\": 0}")}}, "v"));
  EXPECT_EQ(TempDir::read(file), "{\"a\": 0}");
  EXPECT_NE(*fs::revision_of(file), replaced);
  EXPECT_EQ(*fs::revision_of(file), fs::revision_token(8, {later.tv_sec, later.tv_nsec + 1}));
}

}  // namespace
}  // namespace storloom::versions
