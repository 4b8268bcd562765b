// Opening, closing, creating and choosing projects, the recent projects and the listings,
// through the real dispatcher on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/peaks.h"
#include "durable/db_probe.h"
#include "fs/atomic_file.h"
#include "fs/clock.h"
#include "fs/revision.h"
#include "index/index_ops.h"
#include "index/open_index.h"
#include "index/peaks_cache.h"
#include "index/schema.h"
#include "state/open_project.h"
#include "support/command_fixture.h"
#include "support/eventually.h"
#include "support/file_fakes.h"
#include "support/index_faults.h"
#include "support/test_sizes.h"
#include "support/wav_writer.h"

namespace storloom {
namespace {

using json::Value;
using testing::CoreFixture;
using testing::DbProbe;
using testing::eventually;
namespace stdfs = std::filesystem;

class ProjectSession : public ::testing::Test {
 protected:
  // A folder below the fixture's temporary folder; a manifest when one is given.
  std::string folder(const std::string& name, std::optional<std::string> manifest = {}) {
    stdfs::create_directories(core_.base() / name);
    if (manifest) write(name + "/project.storloom.json", *manifest);
    return stdfs::canonical(core_.base() / name).string();
  }
  void write(const std::string& relative, const std::string& bytes) {
    stdfs::create_directories((core_.base() / relative).parent_path());
    std::ofstream(core_.base() / relative, std::ios::binary) << bytes;
  }
  Value parse(const std::string& text) { return json::parse_strict(text).value(); }
  Value open(const std::string& path) {
    return parse(core_.call("storloom_open_project", Value{{"path", path}}).ok());
  }
  Value open_error(const std::string& path) {
    return core_.call("storloom_open_project", Value{{"path", path}}).error();
  }
  std::string open_path() {
    return parse(core_.call("storloom_environment").ok())["projectPath"].get<std::string>();
  }
  std::string recent_text() {
    std::ifstream in(core_.base() / "data/recent-projects.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  CoreFixture core_;
};

TEST_F(ProjectSession, OpeningAFolderWithOrWithoutAManifest) {
  const std::string bare = folder("bare");
  Value environment = open(bare);
  EXPECT_EQ(environment["projectPath"], bare);
  EXPECT_EQ(environment["projectId"], nullptr);
  // Any folder opens; only one with a manifest is remembered (the list is written back as read).
  EXPECT_EQ(recent_text(), "[]");
  {
    DbProbe index(stdfs::path(bare) / ".storloom/cache/index.db");
    EXPECT_EQ(index.user_version(), index::kSchemaVersion);
    DbProbe store(stdfs::path(bare) / ".storloom/state/state.db");
    EXPECT_EQ(store.user_version(), 1);
  }

  const std::string novel = folder("novel", R"({"name": "Novel", "id": "n-1"})");
  core_.app_state().connected.store(false);
  environment = open(core_.base().string() + "/./novel/");
  EXPECT_EQ(environment["projectPath"], novel);
  EXPECT_EQ(environment["projectId"], "n-1");
  EXPECT_EQ(environment["connected"], true);
  EXPECT_NE(recent_text().find("\"path\": \"" + novel + "\""), std::string::npos);
  // Each new index was read in full before its open answered; that read is all the window heard.
  std::vector<std::string> names;
  for (const auto& event : core_.events().events()) names.push_back(event.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"storloom://index-updated", "storloom://index-updated"}));
}

TEST_F(ProjectSession, AFailedOpenLeavesThePreviousProjectOpen) {
  const std::string first = folder("first", R"({"name": "First"})");
  open(first);
  write("a-file", "not a folder");
  folder("cache-blocked");
  write("cache-blocked/.storloom/cache", "a file where the cache folder belongs");
  folder("store-blocked");
  write("store-blocked/.storloom/index.db", "a former store that is no database at all");

  struct Case {
    std::string path;
    Value expected;  // the whole failure, or only its reason when the cause varies
  };
  const std::vector<Case> cases = {
      {(core_.base() / "missing").string(),
       Value{{"reason", "not-found"},
             {"message",
              "StorLoom could not open that project folder. There is nothing at that "
              "path."},
             {"subject", Value{{"kind", "other"}, {"description", "project root"}}}}},
      {(core_.base() / "a-file").string(),
       Value{{"reason", "invalid"},
             {"message", "That is a file, not a project folder."},
             {"issues", Value::array()}}},
      {(core_.base() / "cache-blocked").string(), Value{{"reason", "internal"}}},
      {(core_.base() / "store-blocked").string(), Value{{"reason", "internal"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Value error = open_error(c.path);
    if (c.expected.size() == 1) {
      EXPECT_EQ(error["reason"], c.expected["reason"]);
    } else {
      EXPECT_EQ(error, c.expected);
    }
    EXPECT_EQ(open_path(), first);
  }
  // The refused folders were not remembered.
  auto list = parse(core_.call("storloom_recent_projects").ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], first);

  EXPECT_EQ(core_.call("storloom_open_project", Value::object()).error(),
            Value("invalid args `path` for command `storloom_open_project`: command "
                  "storloom_open_project missing required key path"));
}

TEST_F(ProjectSession, ReopeningAndClosing) {
  const std::string novel = folder("novel", R"({"name": "Novel"})");
  open(novel);
  auto first_index = state::require_project(core_.app_state())->index;
  open(novel);
  auto second_index = state::require_project(core_.app_state())->index;
  // A full reopen: a new session, and the old one was closed.
  EXPECT_NE(first_index, second_index);
  EXPECT_TRUE(first_index->closing());
  EXPECT_FALSE(second_index->closing());

  Value closed = parse(core_.call("storloom_close_project").ok());
  EXPECT_EQ(closed["projectPath"], "");
  EXPECT_TRUE(second_index->closing());
  Value again = parse(core_.call("storloom_close_project").ok());
  EXPECT_EQ(again, closed);
  EXPECT_EQ(core_.call("storloom_project_paths").error()["subsystem"], "project");
}

TEST_F(ProjectSession, IndexDatabasesAreRebuiltOrSetAside) {
  const std::string old = folder("old", "{}");
  {
    stdfs::create_directories(stdfs::path(old) / ".storloom/cache");
    DbProbe index(stdfs::path(old) / ".storloom/cache/index.db");
    index.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO meta VALUES ('complete', '1'), ('left', 'over'); PRAGMA user_version = 9;");
  }
  open(old);
  {
    // Built again from nothing, then read in full before the open answered.
    DbProbe index(stdfs::path(old) / ".storloom/cache/index.db");
    EXPECT_EQ(index.user_version(), index::kSchemaVersion);
    EXPECT_EQ(index.rows("SELECT key FROM meta"), std::vector<std::string>{"complete"});
  }
  const std::string damaged = folder("damaged", "{}");
  write("damaged/.storloom/cache/index.db", std::string(4096, 'x'));
  open(damaged);
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::path(damaged) / ".storloom/cache/index.db.damaged"));
  DbProbe index(stdfs::path(damaged) / ".storloom/cache/index.db");
  EXPECT_EQ(index.user_version(), index::kSchemaVersion);
}

TEST_F(ProjectSession, ThePracticeProjectOpensButIsNotRemembered) {
  stdfs::create_directories(core_.base() / "data/Practice project");
  write("data/Practice project/project.storloom.json", R"({"name": "Practice"})");
  open((core_.base() / "data/Practice project").string());
  EXPECT_EQ(recent_text(), "");
}

TEST_F(ProjectSession, NewAndChosenProjectsWithScriptedAnswers) {
  const std::string place = folder("place");
  core_.dialogs().add_folder_answer(stdfs::path(place));
  Value made =
      parse(core_.call("storloom_new_project", Value{{"manifest", Value{{"name", "Ada"}}}}).ok());
  EXPECT_EQ(made, (Value{{"path", place + "/Ada"}}));
  core_.dialogs().add_folder_answer(stdfs::path(place + "/Ada"));
  EXPECT_EQ(parse(core_.call("storloom_choose_project").ok()), made);
  core_.dialogs().add_folder_answer(std::nullopt);
  EXPECT_EQ(core_.call("storloom_choose_project").ok(), "null");
  EXPECT_EQ(core_.call("storloom_new_project").error(),
            Value("invalid args `manifest` for command `storloom_new_project`: command "
                  "storloom_new_project missing required key manifest"));
  // Neither command opens the project.
  EXPECT_EQ(open_path(), "");
}

TEST_F(ProjectSession, RecentProjectsAnswerTheFileOrderOfKeys) {
  const std::string novel = folder("novel", R"({"name": "Novel", "id": "n-1"})");
  write("data/recent-projects.json",
        "[{\"path\": \"" + novel + R"(", "name": "old", "openedAt": 5, "editedAt": 9,
           "storyType": "linear", "studio": false}])");
  EXPECT_EQ(core_.call("storloom_recent_projects").ok(),
            "[{\"path\":\"" + novel +
                "\",\"name\":\"Novel\",\"id\":\"n-1\",\"studio\":false,\"openedAt\":5,"
                "\"storyType\":\"linear\",\"editedAt\":9}]");
  EXPECT_EQ(core_.call("storloom_forget_recent_project", Value{{"path", novel}}).ok(), "null");
  EXPECT_EQ(core_.call("storloom_recent_projects").ok(), "[]");
  EXPECT_EQ(recent_text(), "[]");
}

// A process killed while it wrote left temporaries anywhere in the project; opening it removes
// those old enough, and keeps a fresh one (another process may be writing it) and files that
// only look like one.
TEST_F(ProjectSession, OpeningRemovesTheOldTemporariesAKilledProcessLeft) {
  const std::string root = folder("p", R"({"name": "P"})");
  const auto temporary = [](std::string_view target) {
    return fs::temporary_name(fs::temporary_prefix(target), 4'194'305, 1, 2);
  };
  std::vector<stdfs::path> old;
  for (const std::string& file :
       {temporary("project.storloom.json"), "entities/character/ab/" + temporary("x.json"),
        "versions/objects/" + temporary("object"), ".storloom/state/" + temporary("studio.json"),
        ".storloom/cache/" + temporary("versions-scan.json")}) {
    write("p/" + file, "{");
    old.push_back(stdfs::path(root) / file);
  }
  write("p/scripts/" + temporary("a.script.json"), "{");
  write("p/scripts/notes.json.storloom-tmp", "{");
  const stdfs::path fresh = stdfs::path(root) / "scripts" / temporary("a.script.json");
  const stdfs::path look_alike = stdfs::path(root) / "scripts/notes.json.storloom-tmp";
  for (const stdfs::path& file : old) testing::set_age(file, std::chrono::minutes(10));
  testing::set_age(look_alike, std::chrono::minutes(10));

  open(root);
  for (const stdfs::path& file : old) EXPECT_FALSE(stdfs::exists(file)) << file;
  EXPECT_TRUE(stdfs::exists(fresh));
  EXPECT_TRUE(stdfs::exists(look_alike));
}

TEST_F(ProjectSession, ListingsOfTheProjectsJsonFiles) {
  const std::string root = folder("p", R"({"name": "P"})");
  write("p/Zeta.json", R"({"b": 1, "a": 2})");
  write("p/a/b.json", "[]");
  write("p/audio/take.json", "{}");
  write("p/versions/v.json", "{}");
  write("p/scripts/A.JSON", "{}");
  write("p/notes.json.storloom-tmp", "{");
  write("p/a/" + fs::temporary_name("b.json", 4'194'305, 1, 2), "{");
  stdfs::create_symlink("../Zeta.json", stdfs::path(root) / "a/link.json");
  open(root);
  EXPECT_EQ(core_.call("storloom_project_paths").ok(),
            R"(["Zeta.json","a/b.json","project.storloom.json"])");
  EXPECT_EQ(core_.call("storloom_project_files").ok(),
            R"([{"path":"Zeta.json","value":{"a":2,"b":1}},{"path":"a/b.json","value":[]},)"
            R"({"path":"project.storloom.json","value":{"name":"P"}}])");

  write("p/broken.json", "{");
  EXPECT_EQ(core_.call("storloom_project_files").error(),
            (Value{{"reason", "invalid"},
                   {"message",
                    "StorLoom could not read broken.json. This project may have been "
                    "edited outside StorLoom."},
                   {"issues", Value::array()}}));
  EXPECT_EQ(core_.call("storloom_project_paths").ok(),
            R"(["Zeta.json","a/b.json","broken.json","project.storloom.json"])");
}

class Clock : public fs::WallClock {
 public:
  std::int64_t millis = 1'000'000;
  timespec now() const override { return {millis / 1000, (millis % 1000) * 1'000'000}; }
};

TEST_F(ProjectSession, ClaimsExpireByTheInjectedClock) {
  Clock clock;
  fs::ScopedWallClock scoped(clock);
  const Value no_project = core_.call("storloom_claims_list").error();
  EXPECT_EQ(no_project["reason"], "unavailable");
  EXPECT_EQ(no_project["subsystem"], "project");

  open(folder("p"));
  const Value unit{{"kind", "script"}, {"script", "s"}};
  EXPECT_EQ(
      core_
          .call(
              "storloom_claim_record",
              Value{{"claim",
                     Value{{"unit", unit}, {"leaseId", "L"}, {"expiresAt", clock.millis + 2000}}}})
          .ok(),
      "null");
  EXPECT_EQ(core_.call("storloom_claims_list").ok(),
            R"([{"acquiredAt":1000000,"expiresAt":1002000,"holder":null,"leaseId":"L",)"
            R"("reserved":true,"unit":{"kind":"script","script":"s"}}])");
  clock.millis += 2000;
  EXPECT_EQ(core_.call("storloom_claims_list").ok(), "[]");
  clock.millis -= 1;
  EXPECT_EQ(parse(core_.call("storloom_claims_list").ok()).size(), 1u);
  EXPECT_EQ(core_
                .call("storloom_claim_clear",
                      Value{{"units", Value::array({Value{{"script", "s"}, {"kind", "script"}}})}})
                .ok(),
            "null");
  EXPECT_EQ(core_.call("storloom_claims_list").ok(), "[]");
}

// The open of a new index waits for its first full read; closing the project meanwhile stops the
// read, ends the wait, and leaves the index without its marker, so the next open reads it all.
TEST_F(ProjectSession, ClosingDuringTheFirstReadStopsItAndTheNextOpenReadsAgain) {
  const std::string project = folder("long", R"({"name": "Long"})");
  write("long/entities/character/ad/ada.json", R"({"id":"ada","template":"character"})");
  std::promise<void> reading;
  std::atomic<bool> entered = false;
  index::ingest::set_before_chunk([&](const index::ProjectIndex& index) {
    if (!entered.exchange(true)) reading.set_value();
    while (!index.closing()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto [handled, opening] = core_.start("storloom_open_project", Value{{"path", project}});
  ASSERT_TRUE(handled);
  reading.get_future().wait();
  core_.call("storloom_close_project").ok();
  framework::Response answer = opening.get();
  index::ingest::set_before_chunk(nullptr);
  EXPECT_TRUE(answer.has_value());
  {
    DbProbe index(stdfs::path(project) / ".storloom/cache/index.db");
    EXPECT_EQ(index.rows("SELECT count(*) FROM meta"), std::vector<std::string>{"0"});
    EXPECT_EQ(index.rows("SELECT count(*) FROM entities"), std::vector<std::string>{"0"});
  }
  EXPECT_TRUE(core_.events().events().empty());

  open(project);
  DbProbe index(stdfs::path(project) / ".storloom/cache/index.db");
  EXPECT_EQ(index.rows("SELECT key FROM meta"), std::vector<std::string>{"complete"});
  EXPECT_EQ(index.rows("SELECT id FROM entities"), std::vector<std::string>{"ada"});
}

// While the project is open, files changed by other programs reach the index through the
// project's watcher, and the window hears of them.
TEST_F(ProjectSession, FilesChangedOutsideReachTheIndexWhileTheProjectIsOpen) {
  const std::string project = folder("watched", R"({"name": "Watched"})");
  open(project);
  core_.events().take();
  write("watched/entities/character/bo/bob.json", R"({"id":"bob","template":"character"})");
  DbProbe index(stdfs::path(project) / ".storloom/cache/index.db");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (index.rows("SELECT id FROM entities") != std::vector<std::string>{"bob"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(index.rows("SELECT id FROM entities"), std::vector<std::string>{"bob"});
  bool told = false;
  while (!told && std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : core_.events().events()) {
      told = told || event.name == "storloom://index-updated";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(told);

  // Once the project is closed its folder is no longer watched.
  core_.call("storloom_close_project").ok();
  write("watched/entities/character/cy/cyd.json", R"({"id":"cyd","template":"character"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(index.rows("SELECT id FROM entities"), std::vector<std::string>{"bob"});
}

// Another program holds the index's write lock (here a second connection) while the index has
// rows to write: the open's pass of the next open, the watcher's chunk for a file changed outside,
// or a save's own update. The commands that only read answer at once all the while, a close asked
// during the wait answers at once, and once the lock is gone the change is found without a reopen.
// The index's own busy timeout is the app's; the lock is held for less.
TEST_F(ProjectSession, AnotherProgramsLockOnTheIndexKeepsNoCommandWaiting) {
  using Clock = std::chrono::steady_clock;
  const auto held = std::chrono::milliseconds(2000);
  const auto quick = std::chrono::milliseconds(500);
  enum class Writer { kPass, kWatcher, kSave };
  struct Case {
    const char* name;
    Writer writer;
    bool close;  // a close is asked during the wait
  };
  for (const Case c : {Case{"pass", Writer::kPass, false}, Case{"watcher", Writer::kWatcher, false},
                       Case{"save", Writer::kSave, false}, Case{"pass-closed", Writer::kPass, true},
                       Case{"watcher-closed", Writer::kWatcher, true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string project = folder(name, R"({"name": "Locked"})");
    write(name + "/entities/character/ad/ada.json",
          R"({"id":"ada","template":"character","name":"Ada"})");
    open(project);
    auto listed = [&] {
      return parse(core_.call("storloom_list_entities", Value{{"query", Value::object()}}).ok());
    };
    auto listed_within = [&](int count) {
      return eventually([&] { return listed()["total"] == count; });
    };
    ASSERT_TRUE(listed_within(1));
    if (c.writer == Writer::kPass) core_.call("storloom_close_project").ok();

    DbProbe other(stdfs::path(project) / ".storloom/cache/index.db");
    const Value bob = {{"id", "bob"}, {"template", "character"}, {"name", "Bob"}, {"ally", "ada"}};
    if (c.writer != Writer::kSave)
      write(name + "/entities/character/bo/bob.json", json::value_to_string(bob));
    Clock::time_point lifted;
    std::future<framework::Response> saved;
    if (c.writer != Writer::kPass) {
      other.exec("BEGIN IMMEDIATE");
      lifted = Clock::now() + held;
      if (c.writer == Writer::kSave) {
        auto [handled, answer] = core_.start("storloom_save_entity", Value{{"entity", bob}});
        ASSERT_TRUE(handled);
        saved = std::move(answer);
      }
    } else {
      // The open itself waits for the lock, as long as the busy timeout allows: the other
      // program takes it between the open and the pass's first write.
      std::promise<void> taken;
      index::ingest::set_before_chunk([&](const index::ProjectIndex&) {
        other.exec("BEGIN IMMEDIATE");
        lifted = Clock::now() + held;
        index::ingest::set_before_chunk(nullptr);
        taken.set_value();
      });
      open(project);
      taken.get_future().wait();
    }

    if (c.close) {
      // By then the pass, or the watcher past its quiet time, waits for the lock.
      std::this_thread::sleep_for(held / 3);
      const auto asked = Clock::now();
      core_.call("storloom_close_project").ok();
      EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
      other.exec("ROLLBACK");
      continue;
    }
    const std::vector<std::pair<std::string, Value>> reads = {
        {"storloom_list_entities", Value{{"query", Value::object()}}},
        {"storloom_search_query", Value{{"query", {{"text", "ada"}}}}},
        {"storloom_load_entity", Value{{"id", "ada"}}},
        {"storloom_search_backlinks", Value{{"target", "ada"}}},
    };
    std::map<std::string, Clock::duration> slowest;
    while (Clock::now() < lifted) {
      for (const auto& [command, args] : reads) {
        const auto asked = Clock::now();
        core_.call(command, args).ok();
        slowest[command] = std::max(slowest[command], Clock::now() - asked);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& [command, took] : slowest) {
      EXPECT_LT(took, quick) << command << " took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
    }
    other.exec("ROLLBACK");
    if (saved.valid()) EXPECT_TRUE(saved.get().has_value());
    EXPECT_TRUE(listed_within(2));
    core_.call("storloom_close_project").ok();
  }
}

// A save or a delete waits for another program's lock on the index while yet another program
// changes the same file (an editor saves over it; it is put back), and the watcher, which reads
// that change, waits for the lock as well. Whichever of the two gets the index first, once the
// lock is gone and the watcher has settled the index holds the file as it is on disk; the save and
// the delete answer as any that waited. Each race is run STORLOOM_INDEX_RACE_ROUNDS times.
TEST_F(ProjectSession, AFileChangedOutsideWhileASaveOrDeleteWaitsForTheIndexIsIndexedAsOnDisk) {
  using Clock = std::chrono::steady_clock;
  const auto held = std::chrono::milliseconds(1000);
  const auto changed_after = std::chrono::milliseconds(400);
  const std::size_t rounds = testing::count_from_env("STORLOOM_INDEX_RACE_ROUNDS", 5);
  const std::string relative = "entities/character/bo/bob.json";
  auto bob = [](const std::string& name) {
    return Value{{"id", "bob"}, {"template", "character"}, {"properties", {{"name", name}}}};
  };
  // The listing and search show bob by `name` and not by `gone`, and load finds his file.
  auto indexed_as = [&](const std::string& name, const std::string& gone) {
    const Value listed =
        parse(core_.call("storloom_list_entities", Value{{"query", Value::object()}}).ok());
    auto found = [&](const std::string& text) {
      return parse(core_.call("storloom_search_query", Value{{"query", {{"text", text}}}}).ok());
    };
    const testing::CallResult loaded = core_.call("storloom_load_entity", Value{{"id", "bob"}});
    return listed["total"] == 1 && listed["items"][0]["displayName"] == name &&
           found(name)["items"].size() == 1 && found(gone)["items"].empty() && loaded.response &&
           loaded.response->has_value();
  };
  for (const bool save : {true, false}) {
    const std::string folder_name = save ? "save" : "delete";
    SCOPED_TRACE(folder_name);
    const std::string project = folder(folder_name, R"({"name": "Race"})");
    const stdfs::path file = stdfs::path(project) / relative;
    // Another program writes bob's file as an editor saves: a new file renamed over the old one.
    auto write_outside = [&](const std::string& name) {
      write(folder_name + "/" + relative + ".new", json::value_to_string(bob(name)));
      stdfs::rename(file.string() + ".new", file);
    };
    write_outside("Bob");
    open(project);
    for (std::size_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      const std::string before = "Before" + std::to_string(round);
      const std::string saved = "Harbor" + std::to_string(round);
      const std::string on_disk = save ? "Lantern" + std::to_string(round) : before;
      // Each round starts from a file the index holds, whatever the last one left.
      write_outside(before);
      ASSERT_TRUE(eventually([&] { return indexed_as(before, saved); }));

      DbProbe other(stdfs::path(project) / ".storloom/cache/index.db");
      other.exec("BEGIN IMMEDIATE");
      const auto started = Clock::now();
      auto [handled, answer] =
          save ? core_.start("storloom_save_entity", Value{{"entity", bob(saved)}})
               : core_.start("storloom_delete_entity", Value{{"id", "bob"}});
      ASSERT_TRUE(handled);
      // The command has changed the file, and now waits for the index.
      ASSERT_TRUE(eventually([&] {
        return save ? testing::TempDir::read(file).find(saved) != std::string::npos
                    : !stdfs::exists(file);
      }));
      std::this_thread::sleep_until(started + changed_after);
      write_outside(on_disk);
      std::this_thread::sleep_until(started + held);
      other.exec("ROLLBACK");
      EXPECT_TRUE(answer.get().has_value());
      EXPECT_TRUE(eventually([&] { return indexed_as(on_disk, saved); }));
    }
    core_.call("storloom_close_project").ok();
  }
}

// A take's waveform is kept in the index once made, and its store may wait for another program's
// lock on the index. When the take is rewritten meanwhile and a later request, which made the
// waveform of the take as it is now, gets the index first, the waiting store keeps nothing: the
// index keeps the later waveform, so the next request for the take is answered from it.
TEST_F(ProjectSession, AWaveformOfATakeRewrittenWhileItsStoreWaitedIsNotKept) {
  const stdfs::path root = core_.seat_project();
  const stdfs::path take = root / "audio/key__line_en.wav";
  testing::write_bytes(take, testing::sine_wav({}, 0.5));
  const std::string first = fs::revision_of(take).value();
  auto index = core_.index();
  DbProbe other(index::database_path(root));
  other.exec("BEGIN IMMEDIATE");
  const std::uint64_t failures = index::testing::database_failures(*index);
  auto [handled, answer] =
      core_.start("storloom_audio_peaks", Value{{"string", "key#line"}, {"locale", "en"}});
  ASSERT_TRUE(handled);
  // The command has made the waveform and its store waits for the lock.
  ASSERT_TRUE(eventually([&] { return index::testing::database_failures(*index) > failures; }));
  testing::write_bytes(take, testing::sine_wav({}, 1.0));
  const std::string now = fs::revision_of(take).value();
  {
    // The later request's store gets the index first.
    auto guard = index->lock();
    ASSERT_TRUE(guard.has_value());
    other.exec("ROLLBACK");
    auto peaks = audio::compute_peaks(take, audio::kMinSamplesPerPeak, false);
    ASSERT_TRUE(peaks.has_value());
    ASSERT_TRUE(index::store_peaks(
        **guard, {"key__line", "en", audio::kMinSamplesPerPeak, false, now}, *peaks, "wav"));
  }
  const framework::Response made = answer.get();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(parse(*made)["asset"]["fingerprint"], first);
  EXPECT_EQ(other.rows("SELECT fingerprint FROM peaks"), std::vector<std::string>{now});
}

}  // namespace
}  // namespace storloom
