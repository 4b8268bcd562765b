/*
 * Checks how PendingPaths gathers noted paths and hands them over once they have been quiet long
 * enough. Each moment is passed in as a time point, so no test sleeps or depends on the machine's
 * speed. The table feeds a list of notes to a new object, takes once and then counts what is left.
 * A separate test takes several times from one object, to show that a path handed over leaves
 * nothing behind.
 */
#include "platform/watch/pending_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace storloom::platform::watch {
namespace {

using std::chrono::milliseconds;
using Clock = PendingPaths::Clock;

// Counted from a path's last note, and the tables are worked out from it: a last note at 250 ms is
// due at 550, and 549 is still too early.
constexpr milliseconds kQuiet{300};

// Notes are fed in the order listed, which need not be the order of at_ms: one case notes /p/c at
// 20 after /p/a at 200.
struct Note {
  const char* path;
  int at_ms;
  bool folder_left = false;
};

struct SettleCase {
  const char* name;
  std::vector<Note> notes;
  int take_at_ms;
  std::vector<PathEvent> settled;
  std::size_t still_pending;
};

class Settling : public ::testing::TestWithParam<SettleCase> {};

TEST_P(Settling, HandsOverQuietPathsOnlyInFirstSeenOrder) {
  const SettleCase& c = GetParam();
  const Clock::time_point start{};
  PendingPaths pending;
  for (const Note& note : c.notes) {
    pending.note(note.path, note.folder_left, start + milliseconds(note.at_ms));
  }
  // Taking comes before size(), because the take removes the paths it returns.
  EXPECT_EQ(pending.take_settled(start + milliseconds(c.take_at_ms), kQuiet), c.settled);
  EXPECT_EQ(pending.size(), c.still_pending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Settling,
    ::testing::Values(
        // An atomic save: the burst on the target counts as one change, timed from its end.
        SettleCase{"BurstIsOneChangeAfterItsLastEvent",
                   {{"/p/a.json", 0}, {"/p/a.json", 100}, {"/p/a.json", 250}},
                   549,
                   {},
                   1},
        SettleCase{"BurstSettlesQuietTimeAfterLastEvent",
                   {{"/p/a.json", 0}, {"/p/a.json", 100}, {"/p/a.json", 250}},
                   550,
                   {{"/p/a.json", false}},
                   0},
        // A path that keeps changing keeps its place but does not hold back quiet ones.
        SettleCase{"BusyPathStaysQuietOnesGo",
                   {{"/p/a", 0}, {"/p/b", 10}, {"/p/a", 200}, {"/p/c", 20}},
                   400,
                   {{"/p/b", false}, {"/p/c", false}},
                   1},
        SettleCase{"OrderIsFirstArrivalNotLastEvent",
                   {{"/p/z", 0}, {"/p/a", 5}, {"/p/z", 10}},
                   400,
                   {{"/p/z", false}, {"/p/a", false}},
                   0},
        // A folder renamed away and straight back: it still has to be looked at as gone.
        SettleCase{"FolderLeftSticksThroughLaterEvents",
                   {{"/p/d", 0, true}, {"/p/d", 50, false}},
                   400,
                   {{"/p/d", true}},
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settling, PathHandedOverStartsAfreshWhenItChangesAgain) {
  const Clock::time_point start{};
  PendingPaths pending;
  pending.note("/p/a", true, start);
  // Exactly kQuiet after the note is already enough, so the limit is inclusive.
  ASSERT_EQ(pending.take_settled(start + kQuiet, kQuiet).size(), 1u);
  // Noted with false this time. The true from the first round must not stick once the path was
  // handed over.
  pending.note("/p/a", false, start + milliseconds(400));
  pending.note("/p/b", false, start + milliseconds(410));
  // At 500, /p/a has been quiet for 100 ms and /p/b for 90, both short of 300.
  EXPECT_TRUE(pending.take_settled(start + milliseconds(500), kQuiet).empty());
  // /p/a is due at 700 and /p/b at 710, so this is the first moment that yields both.
  auto settled = pending.take_settled(start + milliseconds(710), kQuiet);
  EXPECT_EQ(settled, (std::vector<PathEvent>{{"/p/a", false}, {"/p/b", false}}));
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace storloom::platform::watch
