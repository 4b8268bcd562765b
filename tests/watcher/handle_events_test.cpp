/*
 * Passes hand-made batches straight to handle_events, with no watcher running, and checks the
 * index rows, the files read, the log lines and the events sent as soon as the call returns. The
 * batches come in three kinds: events on single paths, a rescan that lists the files found, and
 * failures to report. Files on disk and rows in the index are set up separately, and the
 * difference between them decides what has to be read, forgotten or told to the window. A
 * LogCapture has to exist before the call whose lines it is to hold.
 */
#include "watcher/handle_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paths/units.h"
#include "watcher_fixture.h"

namespace storloom::watcher {
namespace {

namespace fs = std::filesystem;
using platform::watch::Batch;
using platform::watch::PathEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ProjectFixture;

constexpr const char* kHero = "entities/character/he/hero.json";
constexpr const char* kVillain = "entities/character/vi/villain.json";
constexpr const char* kLoose = "graphs/intro/loose.json";
constexpr const char* kSeq = "graphs/intro/seq-a.json";
constexpr const char* kScript = "scripts/opening.script.json";
// Sent first, with the list of units, when a batch changes one; kIndexUpdated follows it. A change
// to the manifest alone sends only the second.
constexpr const char* kProjectChanged = "storloom://project-changed";
constexpr const char* kIndexUpdated = "storloom://index-updated";

// Only for paths that name a unit: value() throws on others.
json::Value unit_of(const char* relative) { return paths::unit_for_path(relative).value(); }

// One batch of events against a project laid out before it, and what must follow.
struct BatchCase;
void PrintTo(const BatchCase& c, std::ostream* out);

struct BatchCase {
  const char* name;
  std::vector<const char*> files;     // present on disk
  std::vector<const char*> recorded;  // `files` rows (for files not on disk: stale ones)
  // An entry such as {kHero} gives the path alone and leaves folder_left at its default;
  // {"graphs/intro", true} reports a folder that is gone from that path.
  std::vector<PathEvent> events;      // relative paths; made absolute below the root
  // Compared exactly and in order, so an empty list means that nothing may be sent.
  std::vector<const char*> events_sent;
  // Order counts here, unlike in the tests with a live watcher, because the batch is fixed and its
  // paths are handled in a known order.
  std::vector<const char*> units;
  // Every row left at the end, in the sorted order of the map that rows() returns. So
  // "graphs/intro-x/..." stands before "graphs/intro/..." and "graphs/intro2/..." after it, as '-'
  // sorts below '/' and '/' below '2'.
  std::vector<const char*> rows_after;
};
void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

class HandleEvents : public ::testing::TestWithParam<BatchCase> {};

TEST_P(HandleEvents, IndexFollowsTheFolderAndTheWindowIsTold) {
  const BatchCase& c = GetParam();
  ProjectFixture project;
  for (const char* file : c.files) project.project().write(file, "{}");
  // The made-up revision "1:1" marks a row as not yet read again; the last loop of this test finds
  // it if a file on disk still carries it.
  for (const char* row : c.recorded) project.set_row(row, "1:1");
  Batch batch;
  for (const PathEvent& event : c.events) {
    // Paths are joined to the root here because the temporary project folder is not known when the
    // table is written.
    batch.events.push_back(PathEvent{project.root() / event.path, event.folder_left});
  }

  handle_events(project.context(), batch);

  auto sent = testing::summarise(project.events().events());
  EXPECT_EQ(sent.names, std::vector<std::string>(c.events_sent.begin(), c.events_sent.end()));
  std::vector<json::Value> units;
  for (const char* path : c.units) units.push_back(unit_of(path));
  EXPECT_EQ(sent.units, units);
  std::vector<std::string> rows_after(c.rows_after.begin(), c.rows_after.end());
  std::vector<std::string> rows;
  for (const auto& [path, revision] : project.rows()) rows.push_back(path);
  EXPECT_EQ(rows, rows_after);
  // Whatever was read again carries the file's current revision.
  for (const auto& [path, revision] : project.rows()) {
    // Rows without a file on disk are passed over: graphs/intro2/loose.json, for one, rightly
    // keeps its "1:1", as no event touched it.
    if (fs::exists(project.root() / path)) {
      EXPECT_EQ(revision, storloom::fs::revision_of(project.root() / path).value()) << path;
    }
  }
}

// A path is judged by what is on disk when the batch is handled. In
// "FileRenamedListsBothUnitsOnce" seq-a.json is named twice but absent, so its row goes;
// seq-b.json is present and is read; each unit is listed once, seq-a first. In
// "FolderLeftForgetsTheRowsBelowIt" the rows of loose.json and seq-a.json go, while seq-c.json,
// back on disk, is read again and keeps its row; all three units are told.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleEvents,
    ::testing::Values(
        BatchCase{"FileWritten",
                  {kHero},
                  {},
                  {{kHero}},
                  {kProjectChanged, kIndexUpdated},
                  {kHero},
                  {kHero}},
        BatchCase{"FileChanged",
                  {kHero},
                  {kHero},
                  {{kHero}},
                  {kProjectChanged, kIndexUpdated},
                  {kHero},
                  {kHero}},
        BatchCase{"FileDeleted",
                  {},
                  {kScript},
                  {{kScript}},
                  {kProjectChanged, kIndexUpdated},
                  {kScript},
                  {}},
        BatchCase{"FileRenamedListsBothUnitsOnce",
                  {"graphs/intro/seq-b.json"},
                  {kSeq},
                  {{kSeq}, {"graphs/intro/seq-b.json"}, {kSeq}},
                  {kProjectChanged, kIndexUpdated},
                  {kSeq, "graphs/intro/seq-b.json"},
                  {"graphs/intro/seq-b.json"}},
        BatchCase{"StateAndAudioFoldersSendNothing",
                  {".storloom/cache/other.json", "audio/takes/a.json"},
                  {},
                  {{".storloom/cache/index.db"},
                   {".storloom/cache/other.json"},
                   {"audio/takes/a.json"},
                   {".storloom", true}},
                  {},
                  {},
                  {}},
        BatchCase{"ManifestSendsIndexUpdatedAlone",
                  {"project.storloom.json"},
                  {},
                  {{"project.storloom.json"}},
                  {kIndexUpdated},
                  {},
                  {"project.storloom.json"}},
        // An atomic write's temporary file and other names not ending in ".json" are skipped.
        BatchCase{"NonJsonNamesSendNothing",
                  {"entities/character/he/hero.json.tmp-1", "notes.txt"},
                  {},
                  {{"entities/character/he/hero.json.tmp-1"}, {"notes.txt"}, {"graphs/intro"}},
                  {},
                  {},
                  {}},
        // A folder that left: its rows are what is known of it; a sibling sharing its prefix
        // and a file inside that came back stay.
        BatchCase{
            "FolderLeftForgetsTheRowsBelowIt",
            {"graphs/intro/seq-c.json"},
            {kLoose, kSeq, "graphs/intro/seq-c.json", "graphs/intro2/loose.json",
             "graphs/intro-x/loose.json"},
            {{"graphs/intro", true}},
            {kProjectChanged, kIndexUpdated},
            {kLoose, kSeq, "graphs/intro/seq-c.json"},
            {"graphs/intro-x/loose.json", "graphs/intro/seq-c.json", "graphs/intro2/loose.json"}},
        BatchCase{"FolderRenamedInsideGivesBothSides",
                  {"graphs/outro/loose.json"},
                  {kLoose},
                  {{"graphs/intro", true}, {"graphs/outro/loose.json"}},
                  {kProjectChanged, kIndexUpdated},
                  {kLoose, "graphs/outro/loose.json"},
                  {"graphs/outro/loose.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each path is handled once and its unit listed once, in the order they were first named.
TEST(HandleEventsPaths, RepeatsAreDroppedAndTheFirstSeenOrderKept) {
  ProjectFixture project;
  for (const char* file : {kHero, kVillain, kLoose, kScript}) project.project().write(file, "{}");
  Batch batch;
  // Nine events for four paths, with no path twice in a row, so dropping only neighbouring repeats
  // would not pass. The first sightings are the first, second, fourth and sixth events, which
  // gives the order expected below.
  for (const char* path :
       {kScript, kHero, kScript, kVillain, kHero, kLoose, kVillain, kScript, kLoose}) {
    batch.events.push_back(PathEvent{project.root() / path, false});
  }
  handle_events(project.context(), batch);

  // updates() holds one entry for each read, so this also shows that no file was read twice.
  EXPECT_THAT(project.updates(), ElementsAre(kScript, kHero, kVillain, kLoose));
  auto sent = testing::summarise(project.events().events());
  EXPECT_THAT(sent.names, ElementsAre(kProjectChanged, kIndexUpdated));
  EXPECT_EQ(sent.units, (std::vector<json::Value>{unit_of(kScript), unit_of(kHero),
                                                  unit_of(kVillain), unit_of(kLoose)}));
}

TEST(HandleEventsPaths, PathsOutsideTheRootAreSkipped) {
  ProjectFixture project;
  storloom::testing::TempDir elsewhere;
  // The file outside has the same relative path as a real unit, so matching on the end of a path
  // would wrongly take it in.
  elsewhere.write("entities/character/he/hero.json", "{}");
  Batch batch;
  // The second event is the folder that contains the project: it is not below the root either, so
  // even its leaving is skipped.
  batch.events = {{elsewhere.path() / kHero, false}, {project.root().parent_path(), true}};
  handle_events(project.context(), batch);
  EXPECT_THAT(project.events().events(), IsEmpty());
  EXPECT_THAT(project.updates(), IsEmpty());
}

TEST(HandleEventsFailures, FileThatCannotBeIndexedIsLoggedAndTheRestGoesOn) {
  testing::LogCapture log;
  ProjectFixture project;
  project.project().write(kHero, "{}");
  project.project().write(kVillain, "{}");
  // From here on indexing kHero fails, with the error text that ends the log line expected below.
  project.refuse(kHero);
  Batch batch;
  batch.events = {{project.root() / kHero, false}, {project.root() / kVillain, false}};
  handle_events(project.context(), batch);

  EXPECT_THAT(
      log.lines(),
      ElementsAre(std::string("[storloom_desktop::watcher] [warning] storloom: could not index ") +
                  kHero + ": invalid: cannot read this file"));
  auto sent = testing::summarise(project.events().events());
  // The unit of the failed file is left out, so the window is not told of a change that the index
  // does not hold; kVillain, later in the same batch, still gets through.
  EXPECT_EQ(sent.units, std::vector<json::Value>{unit_of(kVillain)});
  EXPECT_THAT(sent.names, ElementsAre(kProjectChanged, kIndexUpdated));
}

TEST(HandleEventsPaths, PathsThatAreNotUtf8AreLeftOutWithOneLogLinePerBatch) {
  // The bytes 0xFF and 0xFE never occur in UTF-8, yet Linux allows them in a file name, so such
  // files can really be written and reported.
  const std::string odd_hero = "entities/character/he/h\xff\xfe.json";
  const std::string odd_script = "scripts/bad\xff.script.json";
  struct Case {
    const char* name;
    Batch::Kind kind;
  };
  // Both kinds are run because they carry their paths in different fields, events and files, and
  // the same rule has to hold for each.
  for (const Case& c :
       {Case{"events", Batch::Kind::kEvents}, Case{"rescan", Batch::Kind::kRescan}}) {
    SCOPED_TRACE(c.name);
    ProjectFixture project;
    for (const std::string& file : {odd_hero, odd_script, std::string(kVillain)}) {
      project.project().write(file, "{}");
    }
    Batch batch;
    batch.kind = c.kind;
    // The good name stands between the two odd ones, so the single log line has to be gathered
    // over the whole batch.
    for (const std::string& file : {odd_hero, std::string(kVillain), odd_script}) {
      if (c.kind == Batch::Kind::kRescan) {
        batch.files.push_back(project.root() / file);
      } else {
        batch.events.push_back(PathEvent{project.root() / file, false});
      }
    }
    testing::LogCapture log;
    handle_events(project.context(), batch);

    EXPECT_THAT(project.updates(), ElementsAre(kVillain));
    EXPECT_EQ(project.rows(), project.in_step({kVillain}));
    // Each bad byte is shown as U+FFFD, which is EF BF BD in UTF-8: two for the hero's name and
    // one for the script's. The 2 in the text counts names, not bytes.
    EXPECT_THAT(log.lines(),
                ElementsAre("[storloom_desktop] [warning] storloom: left out 2 names that are not "
                            "UTF-8: entities/character/he/h\xEF\xBF\xBD\xEF\xBF\xBD.json, "
                            "scripts/bad\xEF\xBF\xBD.script.json"));
    EXPECT_EQ(testing::summarise(project.events().events()).units,
              std::vector<json::Value>{unit_of(kVillain)});
  }
}

TEST(HandleEventsFailures, BatchWhosePathsAllFailSendsNothing) {
  ProjectFixture project;
  project.project().write(kHero, "{}");
  project.refuse(kHero);
  Batch batch;
  batch.events = {{project.root() / kHero, false}};
  testing::LogCapture log;
  handle_events(project.context(), batch);
  // Not even index-updated goes out, since no row has changed.
  EXPECT_THAT(project.events().events(), IsEmpty());
}

TEST(HandleEventsFailures, WatcherFailuresAreLoggedOneLineEachAndSendNothing) {
  testing::LogCapture log;
  ProjectFixture project;
  Batch batch;
  batch.kind = Batch::Kind::kFailures;
  // Each text is logged as it stands after a fixed prefix, on its own line and in this order.
  batch.failures = {"could not watch /p/a: Permission denied (os error 13)", "second"};
  handle_events(project.context(), batch);
  EXPECT_THAT(log.lines(),
              ElementsAre("[storloom_desktop::watcher] [warning] storloom: file watcher error: "
                          "could not watch /p/a: Permission denied (os error 13)",
                          "[storloom_desktop::watcher] [warning] storloom: file watcher error: "
                          "second"));
  EXPECT_THAT(project.events().events(), IsEmpty());
}

TEST(HandleEventsRescan, ReadsWhatDiffersFromItsRowAndForgetsRowsOfVanishedFiles) {
  ProjectFixture project;
  for (const char* file : {kHero, kVillain, kLoose, kScript, "project.storloom.json"}) {
    project.project().write(file, "{}");
  }
  // This file is on disk but not in the batch's list, while audio/a.json is in both; neither may
  // be read or get a row.
  project.project().write(".storloom/state/x.json", "{}");
  project.project().write("audio/a.json", "{}");
  project.record(kHero);                          // in step: not read again
  project.set_row(kVillain, "0:0");               // stale
  project.set_row(kSeq, "2:2");                   // its file is gone
  project.record("project.storloom.json");        // in step
  project.set_row("templates/gone.json", "3:3");  // gone, names no unit of an entity
  // kLoose and kScript have no row.

  Batch batch;
  batch.kind = Batch::Kind::kRescan;
  // kSeq and templates/gone.json have rows but are neither listed here nor on disk, so they are to
  // be forgotten. notes.txt is ruled out by its name.
  for (const char* file :
       {kHero, kVillain, kLoose, kScript, "project.storloom.json", "audio/a.json", "notes.txt"}) {
    batch.files.push_back(project.root() / file);
  }
  handle_events(project.context(), batch);

  // Of the five project files listed, kHero and the manifest match their rows and are not read;
  // kVillain has an old revision, and the other two have no row.
  EXPECT_THAT(project.updates(), ElementsAre(kVillain, kLoose, kScript));
  EXPECT_EQ(project.rows(),
            project.in_step({kHero, kVillain, kLoose, kScript, "project.storloom.json"}));
  auto sent = testing::summarise(project.events().events());
  EXPECT_THAT(sent.names, ElementsAre(kProjectChanged, kIndexUpdated));
  // The units of the files read come first, in the batch's order, followed by those of the
  // forgotten rows.
  EXPECT_EQ(sent.units,
            (std::vector<json::Value>{unit_of(kVillain), unit_of(kLoose), unit_of(kScript),
                                      unit_of(kSeq), unit_of("templates/gone.json")}));
}

// A rescan that finds every row at its file's revision costs no read and sends no event, not even
// index-updated.
TEST(HandleEventsRescan, FolderInStepSendsNothing) {
  ProjectFixture project;
  project.project().write(kHero, "{}");
  project.record(kHero);
  Batch batch;
  batch.kind = Batch::Kind::kRescan;
  batch.files = {project.root() / kHero};
  handle_events(project.context(), batch);
  EXPECT_THAT(project.updates(), IsEmpty());
  EXPECT_THAT(project.events().events(), IsEmpty());
}

}  // namespace
}  // namespace storloom::watcher
