// The take file-name rule, the lookup and the listing, on real folders and links.
#include "audio/takes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace storloom::audio::takes {
namespace {

using testing::TempDir;

// A path passes as audio/name_locale.ext or audio/locale/name_locale.ext. The split falls on the
// last underscore, so a_b_en gives the name a_b and the locale en, and the folder, if there is
// one, must equal that locale. A name may have 128 characters when flat and 160 in a locale
// folder; a locale may have 35. The rows built with std::string sit on each limit and one past it.
TEST(TakePaths, FormsAndLimits) {
  struct Case {
    std::string path;
    bool take;
  };
  const Case cases[] = {
      {"audio/en/intro_en.wav", true},
      {"audio/intro_en.wav", true},
      {"audio/fr/intro_en.wav", false},      // folder and suffix differ
      {"audio/en/sub/intro_en.wav", false},  // two folders
      {"audio/intro_en.WAV", false},         // extension case
      {"audio/intro.wav", false},            // no locale suffix
      {"audio/Intro_en.wav", false},         // upper case in a flat name
      {"audio/en/Intro_en.wav", true},
      {"audio/a_b_en.wav", true},  // the last "_" starts the locale
      {"audio/x_1en.wav", false},
      {"audio/x_en-GB.mp3", true},
      {"audio/x_en_GB.mp3", true},  // the name part x_en in the locale GB
      {"audio/3f2a9c0e__line-text_en-GB.ogg", true},
      {"audio/_en.wav", false},
      {"audio/-a_en.wav", false},
      {"audio/en/-a_en.wav", false},
      {"audio/x_en.flac", false},
      {"sound/x_en.wav", false},
      {"audio/x_.wav", false},
      {"audio/" + std::string(128, 'a') + "_en.wav", true},
      {"audio/" + std::string(129, 'a') + "_en.wav", false},
      {"audio/en/" + std::string(160, 'A') + "_en.wav", true},
      {"audio/en/" + std::string(161, 'A') + "_en.wav", false},
      {"audio/x_a" + std::string(34, 'b') + ".wav", true},
      {"audio/x_a" + std::string(35, 'b') + ".wav", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_take_path(c.path), c.take) << c.path;
}

// The asset is relative to audio/, which take_path puts in front before returning. The locale
// argument must agree with the one in the path, so the same asset passes for en and fails for fr.
// Agreement is not enough: 1en matches its folder and suffix but is refused because it starts with
// a digit.
TEST(TakePaths, BuiltFromAnAssetPath) {
  struct Case {
    std::string asset;
    std::string locale;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"en/intro_en.wav", "en", "audio/en/intro_en.wav"},
      {"en/intro_en.wav", "fr", std::nullopt},
      {"intro_en.ogg", "en", "audio/intro_en.ogg"},
      {"audio/en/intro_en.wav", "en", std::nullopt},  // a whole project path is no asset path
      {"en/intro_en.Wav", "en", std::nullopt},
      {"intro_en", "en", std::nullopt},
      {"intro.wav", "en", std::nullopt},
      {"1en/x_1en.wav", "1en", std::nullopt},
      {"en/Intro_en.mp3", "en", "audio/en/Intro_en.mp3"},
      {"Intro_en.mp3", "en", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(take_path(c.asset, c.locale), c.path) << c.asset;
}

TEST(TakePaths, NameRules) {
  EXPECT_TRUE(is_locale("en"));
  EXPECT_TRUE(is_locale("en-GB"));
  EXPECT_TRUE(is_locale("pt-BR"));
  EXPECT_FALSE(is_locale("1en"));
  EXPECT_FALSE(is_locale("en_GB"));
  EXPECT_FALSE(is_locale(""));
  // One letter plus 34 more makes 35 characters, the longest locale accepted.
  EXPECT_TRUE(is_locale("a" + std::string(34, 'b')));
  EXPECT_FALSE(is_locale("a" + std::string(35, 'b')));
  EXPECT_TRUE(is_take_name("Narrator_intro"));
  EXPECT_FALSE(is_take_name("Scene one"));
  EXPECT_FALSE(is_take_name("_x"));
  // Flat names are the stricter kind: Narrator fails here, though upper case is fine in a take
  // name inside a locale folder.
  EXPECT_TRUE(is_flat_take_name("3f2a9c0e__line-text"));
  EXPECT_FALSE(is_flat_take_name("Narrator"));
  EXPECT_FALSE(is_flat_take_name(""));
  // Extensions are passed without the dot and must be lower case.
  for (const char* extension : {"wav", "ogg", "mp3"})
    EXPECT_TRUE(is_take_audio_extension(extension));
  for (const char* extension : {"WAV", "Mp3", "flac", ""}) {
    EXPECT_FALSE(is_take_audio_extension(extension));
  }
}

// The asset key needs a "#". Hyphens before the first one are dropped, that "#" becomes "__", and
// after it dots turn into hyphens while a further "#" stays: a-b#c#d.e gives ab__c#d-e. The
// voice-over stem exists for every key here: it is vo/ plus the key with only its first dot made a
// slash, so scene.line.1 gives vo/scene/line.1.
TEST(TakePaths, AssetKeyAndVoiceOverStem) {
  struct Case {
    std::string key;
    std::optional<std::string> asset_key;
    std::string stem;
  };
  const Case cases[] = {
      {"3f2a-9c0e#line.text", "3f2a9c0e__line-text", "vo/3f2a-9c0e#line/text"},
      {"scene.line.1", std::nullopt, "vo/scene/line.1"},
      {"plain", std::nullopt, "vo/plain"},
      {"#", "__", "vo/#"},
      {"a-b#c#d.e", "ab__c#d-e", "vo/a-b#c#d/e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_key_for_string(c.key), c.asset_key) << c.key;
    EXPECT_EQ(voice_over_stem(c.key), c.stem) << c.key;
  }
}

TEST(TakeBytes, MatchTheirExtension) {
  // The four bytes between the tags are the RIFF size field. They don't fit a 12-byte string, yet
  // it matches, so only the tags count.
  const std::string wav = std::string("RIFF") + "\x01\x02\x03\x04" + "WAVE";
  struct Case {
    std::string extension;
    std::string bytes;
    bool match;
  };
  // An mp3 starts with ID3 or with a frame sync, which is 0xFF and then a byte whose top three
  // bits are set. 0xFB is 11111011 and passes; 0xDF is 11011111 and fails. An extension outside
  // the three is refused whatever the bytes say.
  const Case cases[] = {
      {"wav", wav, true},
      {"ogg", wav, false},
      {"wav", wav.substr(0, 11), false},
      {"WAV", wav, false},
      {"ogg", "OggS", true},
      {"ogg", "Ogg", false},
      {"mp3", "\xFF\xFB", true},
      {"mp3", "\xFF", false},
      {"mp3", "\xFF\xDF", false},
      {"mp3", "ID3", true},
      {"mp3", "ID", false},
      {"mp3", "ID3\x04", true},
      {"mp3", "IDx", false},
      {"flac", "fLaC", false},
      {"wav", testing::sine_wav({}, 0.01), true},
  };
  for (const Case& c : cases) {
    // The size is printed instead of the content, which may be binary.
    EXPECT_EQ(content_matches_extension(c.extension, c.bytes), c.match)
        << c.extension << " " << c.bytes.size();
  }
}

// Anything other than an exact ogg or mp3 falls back to wav. The extension is the text after the
// dot even when nothing precedes it, so .mp3 counts as mp3, where
// std::filesystem::path::extension() would return an empty string.
TEST(TakeFormats, OfTheExtension) {
  struct Case {
    const char* path;
    const char* format;
  };
  const Case cases[] = {{"audio/en/intro_en.ogg", "ogg"},
                        {"audio/intro_en.mp3", "mp3"},
                        {"audio/intro_en.wav", "wav"},
                        {"audio/intro_en.OGG", "wav"},
                        {"noext", "wav"},
                        {"a.flac", "wav"},
                        {"a.ogg2", "wav"},
                        {".mp3", "mp3"}};
  for (const Case& c : cases) EXPECT_EQ(format_of_extension(c.path), c.format) << c.path;
  EXPECT_EQ(format_display_name("ogg"), "Ogg");
  EXPECT_EQ(format_display_name("mp3"), "MP3");
  EXPECT_EQ(format_display_name("other"), "WAV");
}

// GoogleTest builds a new fixture object for each TEST_F, so each test has its own dir_.
class FindTake : public ::testing::Test {
 protected:
  // The bytes are WAV whatever the extension. Lookups still return the .ogg files written this
  // way, so find_take picks by path and not by content.
  void put(const std::string& relative) { dir_.write(relative, testing::sine_wav({}, 0.01)); }
  std::expected<TakeFile, CommandError> find(std::string_view key, std::string_view locale,
                                             std::optional<std::string_view> asset = std::nullopt,
                                             std::optional<std::string_view> name = std::nullopt) {
    return find_take(dir_.path(), key, locale, asset, name);
  }
  TempDir dir_;
};

// Candidates are tried in the order explicit asset, name, asset key, voice-over stem, and a miss
// moves on to the next. Only a hit through the asset reports kExplicit.
TEST_F(FindTake, PrecedenceAndResolution) {
  put("audio/en/intro_en.wav");
  put("audio/en/intro_en.ogg");
  put("audio/3f2a9c0e__line-text_en.mp3");
  put("audio/3f2a9c0e__line-text_en.ogg");
  put("audio/vo/scene/line.1_en.wav");
  struct Case {
    std::string key;
    std::optional<std::string> asset;
    std::optional<std::string> name;
    TakeFile found;
  };
  const Case cases[] = {
      // wav before ogg
      {"x", std::nullopt, "intro", {"intro", "audio/en/intro_en.wav", "en", kConvention}},
      // an explicit asset wins over the name and the key, even in a later format
      {"3f2a-9c0e#line.text",
       "en/intro_en.ogg",
       "intro",
       {"intro", "audio/en/intro_en.ogg", "en", kExplicit}},
      // a named take shadows the keyed take of the same line
      {"3f2a-9c0e#line.text",
       std::nullopt,
       "intro",
       {"intro", "audio/en/intro_en.wav", "en", kConvention}},
      // keyed: ogg before mp3
      {"3f2a-9c0e#line.text",
       std::nullopt,
       std::nullopt,
       {"3f2a9c0e__line-text", "audio/3f2a9c0e__line-text_en.ogg", "en", kConvention}},
      // an asset path that is a whole project path goes on to the key
      {"3f2a-9c0e#line.text",
       "audio/en/intro_en.wav",
       std::nullopt,
       {"3f2a9c0e__line-text", "audio/3f2a9c0e__line-text_en.ogg", "en", kConvention}},
      // a missing explicit take goes on too
      {"3f2a-9c0e#line.text",
       "en/intro_en.mp3",
       "nobody",
       {"3f2a9c0e__line-text", "audio/3f2a9c0e__line-text_en.ogg", "en", kConvention}},
      // the voice-over folder stem
      {"scene.line.1",
       std::nullopt,
       std::nullopt,
       {"vo/scene/line.1", "audio/vo/scene/line.1_en.wav", "en", kConvention}},
  };
  for (const Case& c : cases) {
    auto found =
        find(c.key, "en", c.asset ? std::optional<std::string_view>(*c.asset) : std::nullopt,
             c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
    // Dereferencing a std::expected that holds an error is undefined, so the test must stop here.
    // The streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(found) << c.key << ": " << found.error().to_text();
    EXPECT_EQ(*found, c.found) << c.key;
  }
}

// The subject is the asset key when the key has a "#", otherwise the voice-over stem, since that
// is then the first stem tried.
TEST_F(FindTake, NotFoundNamesTheFirstStem) {
  struct Case {
    const char* key;
    const char* subject;
  };
  const Case cases[] = {{"3f2a-9c0e#line.text", "3f2a9c0e__line-text"},
                        {"plain", "vo/plain"},
                        {"scene.line", "vo/scene/line"}};
  for (const Case& c : cases) {
    auto found = find(c.key, "en");
    ASSERT_FALSE(found);
    // The whole JSON value is compared, so a changed message or an extra field fails the test.
    EXPECT_EQ(found.error().to_value(),
              json::Value({{"reason", "not-found"},
                           {"message", "Nobody has recorded this line yet."},
                           {"subject", {{"assetKey", c.subject}, {"kind", "audio"}}}}));
  }
}

TEST_F(FindTake, UnsafeCandidatesAreSkipped) {
  // Stems are not checked against the name rules, only against the project's bounds.
  TempDir outside;
  outside.write("x_en.wav", "RIFF");
  // The parent folder must exist first, because creating a symlink does not create it.
  std::filesystem::create_directories(dir_.path() / "audio");
  // The key x has neither "#" nor dot, so vo/x is its only stem. The file behind the link exists,
  // so only its resolved location can rule it out, and the result is a plain not-found.
  std::filesystem::create_directory_symlink(outside.path(), dir_.path() / "audio" / "vo");
  auto found = find("x", "en");  // audio/vo/x_en.wav leads outside
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::kNotFound);
}

TEST_F(FindTake, ListingLeavesOutALinkTheLookupFollows) {
  put("audio/real_en.wav");
  // A relative target resolves from the link's own folder, so this points at audio/real_en.wav and
  // stays inside the project.
  std::filesystem::create_symlink("real_en.wav", dir_.path() / "audio/linked_en.wav");
  put("audio/en/Narrator_en.wav");
  put("audio/en/deep/x_en.wav");
  put("audio/vo/scene/line_en.wav");
  put("audio/notes.txt");
  // Besides the link, the listing drops the text file and both takes two folders deep, even the
  // vo/ one that a key lookup could reach. The vector comparison also fixes the order.
  EXPECT_EQ(list_recordings(dir_.path()),
            (std::vector<std::string>{"audio/en/Narrator_en.wav", "audio/real_en.wav"}));
  auto found = find("x", "en", "linked_en.wav");
  ASSERT_TRUE(found);
  // The path returned is that of the link, not of its target.
  EXPECT_EQ(found->path, "audio/linked_en.wav");
}

// A missing folder gives an empty list, not an error.
TEST(ListRecordings, NoAudioFolderIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(list_recordings(dir.path()).empty());
}

TEST(ListRecordings, SizeLimitOnSparseFiles) {
  TempDir dir;
  const auto sparse = [&](const char* relative, std::uint64_t size) {
    // The header goes in first; truncate then keeps it and extends the file with zeros, which need
    // no disk space where sparse files are supported.
    const auto file = testing::write_bytes(dir.path() / relative, testing::wav_header({}, 0));
    // A fatal assertion needs a void function and leaves only this lambda, not the test.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
  };
  // The limit is inclusive: a file of exactly kMaxTakeBytes is listed, and one byte more leaves it
  // out.
  sparse("audio/limit_en.wav", kMaxTakeBytes);
  sparse("audio/over_en.wav", kMaxTakeBytes + 1);
  EXPECT_EQ(list_recordings(dir.path()), std::vector<std::string>{"audio/limit_en.wav"});
}

}  // namespace
}  // namespace storloom::audio::takes
