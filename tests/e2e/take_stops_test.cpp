// A play of a take that is stopped, or overtaken by a later play, before it answers, in the real
// window: at once (while the player asks the core for the take's address), once its element is
// made (its play() not answered yet), and on its way to its start mark (its seek not landed yet),
// for a minute's WAV, Ogg, Ogg with a long comment and VBR MP3. The ended play answers
// "cancelled" with words that say what ended it; two seconds after its end no element of it plays;
// the next play plays, not muted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "takes_fixture.h"

namespace storloom::e2e {
namespace {

constexpr const char* kStopped = "This take was stopped before it started playing.";
constexpr const char* kOvertaken = "Another take started playing before this one could.";

// The page plays `take` from a 5 s mark and ends that play at `moment` ("once", "element" or
// "way"), by the player's stop ("stop") or by a later play of the take from its start
// ("overtake"). For a stop, the next play is of the take from 1 s, once the ended play's elements
// are looked at. The page watches every element that is told to play meanwhile. Answers the
// ended play's answer, whether the next play answered ok and moved 0.25 s past its start, what its
// element showed then, and each element of the ended play twice, 2 s and 2.3 s after its end:
// {first, next, moved, state, ended: [[before, after]]}.
std::string end_a_play(const json::Value& take, const std::string& moment, const std::string& way) {
  return element_waits() + "const take = " + js(take) + ", moment = " + js(json::Value(moment)) +
         ", way = " + js(json::Value(way)) + R"(;
    const player = window.__STORLOOM_TAKES__;
    const proto = HTMLMediaElement.prototype, ownPlay = proto.play;
    const elements = [];
    let end = null;
    let endedAt = null, later = null;
    const ending = () => {
      if (end === null) return;
      end = null;
      endedAt = performance.now();
      if (way === 'stop') player.stop();
      else later = player.play(take);
    };
    end = ending;
    proto.play = function () {
      const answer = ownPlay.call(this);
      if (!elements.includes(this)) {
        elements.push(this);
        if (moment === 'element') setTimeout(() => end && end(), 0);
        if (moment === 'way') this.addEventListener('seeking', () => end && end(), {once: true});
      }
      return answer;
    };
    try {
      const playing = player.play(take, {startMs: 5000});
      if (moment === 'once') end();
      const answer = await playing;
      const first = {ok: answer.ok, failure: answer.failure};
      if (endedAt === null) return {first, neverEnded: true};
      // Each element of the ended play, 2 s after its end and 0.3 s later; for a stop, before
      // the next play, which would silence them anyway.
      const sample = (next) => elements.filter((e) => e !== next).map((e) => (
          {paused: e.paused, src: e.getAttribute('src') || '', currentTime: e.currentTime, muted: ownMuted.call(e)}));
      const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const twice = async (next) => {
        await pause(Math.max(0, endedAt + 2000 - performance.now()));
        const before = sample(next);
        await pause(300);
        const after = sample(next);
        return before.map((b, i) => [b, after[i]]);
      };
      const from = way === 'stop' ? 1 : 0;
      const ended = way === 'stop' ? await twice(undefined) : undefined;
      const next = way === 'stop' ? await player.play(take, {startMs: from * 1000}) : await later;
      if (!next.ok) return {first, next: {ok: false, failure: next.failure}};
      const a = next.value.audio;
      let moved = true;
      await until(a, () => a.currentTime > from + 0.25, 'the next play to move on').catch(() => moved = false);
      const state = JSON.parse(seen(a));
      return {first, next: {ok: true}, moved, state, ended: ended ?? await twice(a)};
    } finally {
      proto.play = ownPlay;
      player.stop();
    })";
}

struct Way {
  std::string name;
  std::string key;
  const char* message;
};

void expect_ended(const json::Value& seen, const Way& way, const std::string& moment) {
  ASSERT_TRUE(seen.is_object()) << js(seen);
  ASSERT_FALSE(seen.contains("neverEnded")) << "answered before " << moment << ": " << js(seen);
  const json::Value cancelled = {{"ok", false},
                                 {"failure", {{"reason", "cancelled"}, {"message", way.message}}}};
  EXPECT_EQ(seen.at("first"), cancelled) << js(seen);
  ASSERT_EQ(seen.at("next").at("ok"), true) << js(seen);
  EXPECT_EQ(seen["moved"], true) << "the next play stood still: " << js(seen);
  EXPECT_EQ(seen["state"]["muted"], false) << js(seen);
  EXPECT_EQ(seen["state"]["paused"], false) << js(seen);
  // A stopped play makes no further element; at once it made none.
  const std::size_t most = moment == "once" ? 0 : 1;
  if (way.key == "stop") {
    EXPECT_LE(seen["ended"].size(), most) << js(seen);
  }
  for (const json::Value& element : seen["ended"]) {
    const json::Value& before = element[0];
    const json::Value& after = element[1];
    EXPECT_TRUE(before["paused"].get<bool>() && after["paused"].get<bool>() &&
                before["currentTime"] == after["currentTime"])
        << "an element of the ended play plays: " << js(seen);
    EXPECT_EQ(after["muted"], false) << js(seen);
  }
}

// Each way of ending a play, at each moment, of each kind of take.
TEST_F(TakesTest, APlayStoppedOrOvertakenBeforeItAnswersEndsThereAndTheNextOnePlays) {
  const std::vector<Way> ways = {{"stopped", "stop", kStopped},
                                 {"overtaken", "overtake", kOvertaken}};
  const std::vector<std::pair<std::string, std::string>> moments = {
      {"at once", "once"},
      {"once its element is made", "element"},
      {"on its way to its mark", "way"}};
  for (const KindOfTake& kind : minute_takes()) {
    for (const Way& way : ways) {
      for (const auto& [moment_name, moment] : moments) {
        SCOPED_TRACE(kind.name + " " + way.name + " " + moment_name);
        const json::Value seen = page_json(end_a_play(named(kind.name), moment, way.key));
        expect_ended(seen, way, moment);
        std::printf("%s %s %s: %zu elements of the ended play\n", kind.name.c_str(),
                    way.name.c_str(), moment_name.c_str(),
                    seen.is_object() && seen.contains("ended") ? seen["ended"].size() : 0);
      }
    }
  }
}

}  // namespace
}  // namespace storloom::e2e
