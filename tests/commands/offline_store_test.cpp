// Times of offline edits and drafts through the real dispatcher, with the wall clock pinned: a
// time member that is not a JSON integer in the signed 64-bit range takes the present time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fs/clock.h"
#include "support/command_fixture.h"

namespace storloom {
namespace {

using json::Value;

class PinnedClock : public fs::WallClock {
 public:
  static constexpr std::int64_t kMillis = 1'234'567'890;
  timespec now() const override { return {kMillis / 1000, (kMillis % 1000) * 1'000'000}; }
};

Value parse(const std::string& text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Value());
}

TEST(OfflineStoreTimes, TimesThatAreNotWholeSigned64BitNumbersTakeThePresentTime) {
  PinnedClock clock;
  fs::ScopedWallClock pinned(clock);
  testing::CoreFixture core;
  std::filesystem::create_directories(core.base() / "p");
  core.call("storloom_open_project", Value{{"path", (core.base() / "p").string()}}).ok();

  struct Member {
    const char* record;
    const char* argument;
    const char* list;
    const char* time;
  };
  const Member members[] = {
      {"storloom_offline_edit_record", "edit", "storloom_offline_edits_list", "editedAt"},
      {"storloom_draft_put", "draft", "storloom_drafts_list", "capturedAt"},
  };
  struct Case {
    const char* unit;
    const char* written;  // the member's JSON text as the window writes it; empty: left out
    std::int64_t listed;
  };
  const std::int64_t now = PinnedClock::kMillis;
  const std::vector<Case> cases = {
      {"missing", "", now},
      {"text", R"("1700000000000")", now},
      {"fraction", "5.0", now},
      {"exponent", "1.7e12", now},
      {"beyond 64 bits", "9223372036854775808", now},
      {"negative", "-5", -5},
      {"largest", "9223372036854775807", INT64_MAX},
  };
  for (const Member& member : members) {
    SCOPED_TRACE(member.record);
    for (const Case& c : cases) {
      std::string object = std::string(R"({"unit": ")") + c.unit + "\"";
      if (*c.written) object += std::string(", \"") + member.time + "\": " + c.written;
      object += "}";
      EXPECT_EQ(core.call(member.record, Value{{member.argument, parse(object)}}).ok(), "null")
          << object;
    }
    Value listed = parse(core.call(member.list).ok());
    std::vector<std::pair<std::string, std::int64_t>> times;
    for (const Value& row : listed) {
      times.emplace_back(row["unit"].get<std::string>(), row[member.time].get<std::int64_t>());
    }
    // Rows with equal times come in no defined order; the list is compared as a set after checking
    // that the times rise.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    std::sort(times.begin(), times.end());
    std::vector<std::pair<std::string, std::int64_t>> expected;
    for (const Case& c : cases) expected.emplace_back(c.unit, c.listed);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(times, expected);
  }
}

}  // namespace
}  // namespace storloom
