// The stream address command: the address of each format, the file it allows and its scope.
#include "commands/takes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "framework/asset_scope.h"
#include "fs/revision.h"
#include "support/command_fixture.h"
#include "support/wav_writer.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

// Each test gets a project whose folder name needs encoding and an asset scope shared with the
// app. The command allows files in that scope and the test looks them up in the same object
// through scope_, so SetUp must hand it over before the first call.
class StreamUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_.app().manage(scope_).has_value());
    // The space, the "#" and the two bytes of "é" must each come out percent-encoded. A bare "#"
    // would start a fragment and cut the address short.
    root_ = core_.seat_project("My Story #\xC3\xA9");
  }
  Value ask(Value args) {
    return json::parse_strict(core_.call("storloom_audio_stream_url", std::move(args)).ok())
        .value();
  }
  // The root's address text: "/" stays, the rest encoded.
  std::string encoded_root() const {
    std::string text = root_.parent_path().string();
    // The parent folder goes into the expected address unencoded, so this check fails with the
    // path in the message if the temporary folder holds a character that would need encoding.
    for (char c : text)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~/", c)) << text;
    return text + "/My%20Story%20%23%C3%A9";
  }

  testing::CoreFixture core_;
  std::shared_ptr<framework::AssetScope> scope_ = std::make_shared<framework::AssetScope>();
  stdfs::path root_;
};

TEST_F(StreamUrl, AnswersEachFormatAndAllowsTheFile) {
  testing::write_bytes(root_ / "audio/en/intro_en.ogg", "OggS....");
  testing::write_bytes(root_ / "audio/intro_en.mp3", "ID3....");
  testing::write_bytes(root_ / "audio/key__line_en.wav", testing::sine_wav({}, 0.01));
  struct Case {
    Value args;
    const char* path;
    const char* asset_key;
    const char* format;
    const char* mime;
    const char* resolution;
  };
  // The answered key is the file name without its locale suffix and extension: "intro_en.mp3"
  // gives "intro". The last case names neither asset nor name, so the string id is used, with "#"
  // turned into "__": "key#line" finds "key__line_en.wav".
  const Case cases[] = {
      {{{"string", "x"}, {"locale", "en"}, {"name", "intro"}},
       "audio/en/intro_en.ogg",
       "intro",
       "ogg",
       "audio/ogg",
       "convention"},
      {{{"string", "x"}, {"locale", "en"}, {"asset", "intro_en.mp3"}},
       "audio/intro_en.mp3",
       "intro",
       "mp3",
       "audio/mpeg",
       "explicit"},
      {{{"string", "key#line"}, {"locale", "en"}},
       "audio/key__line_en.wav",
       "key__line",
       "wav",
       "audio/wav",
       "convention"},
  };
  for (const Case& c : cases) {
    const Value answer = ask(c.args);
    const std::string url = "asset://localhost/" + encoded_root() + "/" + c.path;
    EXPECT_EQ(answer, Value({{"asset",
                              {{"assetKey", c.asset_key},
                               {"durationMs", 0},
                               {"fingerprint", *fs::revision_of(root_ / c.path)},
                               {"format", c.format},
                               {"locale", "en"},
                               {"resolution", c.resolution}}},
                             {"mimeType", c.mime},
                             {"url", url}}));
    // Asking for the address is what allows the file, so this lookup has to follow the call above.
    EXPECT_EQ(scope_->resolve(url), root_ / c.path);
    EXPECT_EQ(ask(c.args)["url"], url) << "the same take asked twice";
  }
}

TEST_F(StreamUrl, FingerprintFollowsARewrite) {
  const auto file =
      testing::write_bytes(root_ / "audio/en/intro_en.wav", testing::sine_wav({}, 0.01));
  const Value args{{"string", "x"}, {"locale", "en"}, {"name", "intro"}};
  const Value first = ask(args);
  testing::write_bytes(file, testing::sine_wav({}, 0.02));
  const Value second = ask(args);
  // The address depends on the path alone, so a rewrite leaves it unchanged and only the
  // fingerprint tells the two contents apart.
  EXPECT_EQ(first["url"], second["url"]);
  EXPECT_NE(first["asset"]["fingerprint"], second["asset"]["fingerprint"]);
  EXPECT_EQ(second["asset"]["fingerprint"], *fs::revision_of(file));
}

TEST_F(StreamUrl, NoTakeAllowsNothing) {
  // A real take in the requested locale, but for another line. It must be neither answered in
  // place of the missing one nor allowed by the failed call.
  const auto stray =
      testing::write_bytes(root_ / "audio/other_fr.wav", testing::sine_wav({}, 0.01));
  const Value error =
      core_.call("storloom_audio_stream_url", {{"string", "a#b"}, {"locale", "fr"}}).error();
  EXPECT_EQ(error, Value({{"reason", "not-found"},
                          {"message", "Nobody has recorded this line yet."},
                          {"subject", {{"assetKey", "a__b"}, {"kind", "audio"}}}}));
  EXPECT_FALSE(scope_->resolve(framework::asset_address(stray)));
}

}  // namespace
}  // namespace storloom::commands
