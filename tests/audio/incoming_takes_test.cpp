// The check of a take brought in from the studio or a bundle: the size boundary and the refusal's
// text.
#include "audio/incoming_takes.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/takes.h"
#include "json/json.h"

namespace storloom::audio::takes {
namespace {

using json::Value;

TEST(WriteRecordings, SizeBoundaryOfOneTake) {
  std::string bytes(kMaxTakeBytes, '\0');
  bytes.replace(0, 12, std::string("RIFF\0\0\0\0WAVE", 12));
  EXPECT_TRUE(is_voice_over_take("audio/x_en.wav", bytes));
  EXPECT_FALSE(is_voice_over_take("audio/x_en.ogg", bytes));
  bytes.push_back('\0');
  EXPECT_FALSE(is_voice_over_take("audio/x_en.wav", bytes));
}

TEST(WriteRecordings, RefusalShowsThePathCut) {
  const std::string long_path = std::string("audio/").append(200, 'a').append("_en.wav");
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"audio/a\nb_en.wav", "audio/a?b_en.wav"},
      {"audio/\x7F\xC2\x85\xC2\xA0\t", "audio/??\xC2\xA0?"},
      {long_path, long_path.substr(0, 120)},
      // 119 ASCII bytes, then "é": the cut keeps the whole letter.
      {std::string(119, 'x').append("\xC3\xA9zz"), std::string(119, 'x').append("\xC3\xA9")},
      {std::string(120, 'x').append("\xC3\xA9"), std::string(120, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown_path(c.path), c.shown);
  }
}

TEST(WriteRecordings, RefusalNamesTheShownPath) {
  EXPECT_EQ(not_a_voice_over_take("audio/a\nb").to_value(),
            Value({{"reason", "invalid"},
                   {"message",
                    "StorLoom did not bring in the takes, because audio/a?b is not a voice-over "
                    "take. Nothing was changed."},
                   {"issues", {{{"message", "not a voice-over take"}, {"path", "audio/a\nb"}}}}}));
}

}  // namespace
}  // namespace storloom::audio::takes
