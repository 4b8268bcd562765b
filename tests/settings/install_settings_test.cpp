/*
 * Pins down the install settings at three levels: the JSON text written and parsed, the read and
 * choose commands called by name with JSON arguments, and the functions that read, write and
 * update the settings of an app. The command tests compare the bytes of the settings file as well
 * as the command's answer, so a right answer over a wrong file still fails. A missing or
 * unparsable file reads as unset settings, whereas a write without a data folder is an error. The
 * last test runs two threads against one file.
 */
#include "settings/install_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/command_fixture.h"
#include "support/temp_dir.h"

namespace storloom::settings {
namespace {

using json::Value;

// Gives the path without creating anything. Tests that plant a file make its folder first, because
// an ofstream does not create directories.
std::filesystem::path settings_file(testing::CoreFixture& core) {
  return core.base() / "data" / "settings.json";
}

TEST(SettingsFile, TextLayoutByteForByte) {
  struct Case {
    settings::Settings settings;
    const char* text;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{"solo", std::nullopt, std::nullopt}, "{\n  \"tier\": \"solo\"\n}"},
      {{std::nullopt, "https://s", std::nullopt}, "{\n  \"server\": \"https://s\"\n}"},
      {{"team", "https://studio.example", BackupSetting{"dropbox", "/home/a/Dropbox"}},
       "{\n  \"tier\": \"team\",\n  \"server\": \"https://studio.example\",\n  \"backup\": {\n"
       "    \"provider\": \"dropbox\",\n    \"root\": \"/home/a/Dropbox\"\n  }\n}"},
      {{"a\"b\\c\n\x01", std::nullopt, std::nullopt},
       "{\n  \"tier\": \"a\\\"b\\\\c\\n\\u0001\"\n}"},
      {{"caf\xC3\xA9", std::nullopt, std::nullopt}, "{\n  \"tier\": \"caf\xC3\xA9\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::settings_text(c.settings), c.text);
    // What is written reads back the same.
    auto back = settings::parse_settings(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.settings);
  }
}

struct ParseCase {
  const char* text;
  std::optional<settings::Settings> expected;  // none: the read fails and every field is unset
};

// Two kinds of bad input are told apart. A tier or server of the wrong type, a repeated key, text
// after the object, a root that is not an object, a cut-off object or a leading byte order mark
// fails the whole read. A backup that lacks its root, or has a number there, just reads as unset:
// with root 3 the tier is still team. Null means unset, and unknown keys are passed over.
TEST(SettingsFile, ReadingRules) {
  const ParseCase cases[] = {
      {"{}", settings::Settings{}},
      {" \n\t{\"tier\": \"solo\"}\r\n", settings::Settings{"solo", std::nullopt, std::nullopt}},
      {R"({"tier": null, "server": null})", settings::Settings{}},
      {R"({"tier": "team", "server": "s", "other": [1, {"x": 2}]})",
       settings::Settings{"team", "s", std::nullopt}},
      {R"({"tier": "team", "backup": null})",
       settings::Settings{"team", std::nullopt, std::nullopt}},
      {R"({"tier": "team", "backup": {"provider": "dropbox"}})",
       settings::Settings{"team", std::nullopt, std::nullopt}},
      {R"({"tier": "team", "backup": {"provider": "dropbox", "root": 3}})",
       settings::Settings{"team", std::nullopt, std::nullopt}},
      {R"({"backup": {"provider": "onedrive", "root": "/r", "more": 1}})",
       settings::Settings{std::nullopt, std::nullopt, settings::BackupSetting{"onedrive", "/r"}}},
      {R"({"tier": 1})", std::nullopt},
      {R"({"server": ["x"]})", std::nullopt},
      {R"({"tier": "solo", "tier": "team"})", std::nullopt},
      {R"({"tier": "solo"} x)", std::nullopt},
      {R"(["solo"])", std::nullopt},
      {R"("solo")", std::nullopt},
      {R"({"tier": "solo")", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(settings::parse_settings(c.text), c.expected);
  }
}

// The tier must match exactly, so Solo and a padded team both count as unchosen. Being a team also
// takes a server that is more than blanks: a space, a tab and U+3000 make no server, while an
// address between no-break spaces does.
TEST(SettingsFile, TierNamesAndTeamTest) {
  struct Case {
    settings::Settings settings;
    const char* tier;
    bool team;
  };
  const Case cases[] = {
      {{}, "unchosen", false},
      {{"solo", "s", std::nullopt}, "solo", false},
      {{"Solo", std::nullopt, std::nullopt}, "unchosen", false},
      {{"unchosen", std::nullopt, std::nullopt}, "unchosen", false},
      {{"", std::nullopt, std::nullopt}, "unchosen", false},
      {{" team", "s", std::nullopt}, "unchosen", false},
      {{"team", std::nullopt, std::nullopt}, "team", false},
      {{"team", " \t\xE3\x80\x80", std::nullopt}, "team", false},  // ideographic space
      {{"team", "\xC2\xA0https://s\xC2\xA0", std::nullopt}, "team", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::tier_name(c.settings), c.tier);
    EXPECT_EQ(c.settings.is_team(), c.team);
  }
}

TEST(InstallCommands, NoFileReadsAsUnchosen) {
  testing::CoreFixture core;
  EXPECT_EQ(core.call("storloom_install_read").ok(), R"({"tier":"unchosen"})");
}

// A server is stored only with the team tier, trimmed, and a blank or null one is left out. The
// answer puts server before tier while the file has tier first, hence the separate expected texts.
// The read at the end must give the same answer from the stored file.
TEST(InstallCommands, ChoosingWritesTheFileAndAnswersTheSettings) {
  struct Case {
    const char* args;
    const char* answer;
    const char* file;
  };
  const Case cases[] = {
      {R"({"tier": "solo"})", R"({"tier":"solo"})", "{\n  \"tier\": \"solo\"\n}"},
      {R"({"tier": "solo", "server": "https://s"})", R"({"tier":"solo"})",
       "{\n  \"tier\": \"solo\"\n}"},
      {R"({"tier": "team", "server": "  https://s \n"})", R"({"server":"https://s","tier":"team"})",
       "{\n  \"tier\": \"team\",\n  \"server\": \"https://s\"\n}"},
      {R"({"tier": "team", "server": "   "})", R"({"tier":"team"})", "{\n  \"tier\": \"team\"\n}"},
      {R"({"tier": "team", "server": null})", R"({"tier":"team"})", "{\n  \"tier\": \"team\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::CoreFixture core;
    auto parsed = json::parse_strict(c.args);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(core.call("storloom_install_choose", *parsed).ok(), c.answer);
    EXPECT_EQ(testing::TempDir::read(settings_file(core)), c.file);
    EXPECT_EQ(core.call("storloom_install_read").ok(), c.answer);
  }
}

// The solo choice drops the stored server, but the backup is carried over into the file although
// the answer does not mention it.
TEST(InstallCommands, ChoosingKeepsTheBackupAndDropsUnknownKeysAndAnOldServer) {
  testing::CoreFixture core;
  std::filesystem::create_directories(settings_file(core).parent_path());
  {
    // The inner block closes the stream, which flushes the text to disk before the command reads
    // it.
    std::ofstream out(settings_file(core));
    out << R"({"server": "https://old", "zzz": 1, "backup": {"provider": "dropbox", "root": "/d"}})";
  }
  EXPECT_EQ(core.call("storloom_install_choose", Value{{"tier", "solo"}}).ok(),
            R"({"tier":"solo"})");
  EXPECT_EQ(testing::TempDir::read(settings_file(core)),
            "{\n  \"tier\": \"solo\",\n  \"backup\": {\n    \"provider\": \"dropbox\",\n    "
            "\"root\": \"/d\"\n  }\n}");
}

// The numeric tier makes the whole read fail, so the backup beside it, valid by itself, is not
// carried into the new file.
TEST(InstallCommands, AnUnreadableFileGivesNoBackupToKeep) {
  testing::CoreFixture core;
  std::filesystem::create_directories(settings_file(core).parent_path());
  {
    std::ofstream out(settings_file(core));
    out << R"({"tier": 5, "backup": {"provider": "dropbox", "root": "/d"}})";
  }
  EXPECT_EQ(core.call("storloom_install_read").ok(), R"({"tier":"unchosen"})");
  core.call("storloom_install_choose", Value{{"tier", "team"}, {"server", "s"}}).ok();
  EXPECT_EQ(testing::TempDir::read(settings_file(core)),
            "{\n  \"tier\": \"team\",\n  \"server\": \"s\"\n}");
}

// Other letter case, padding and an empty text are refused, and so is unchosen, which a read can
// answer but a caller cannot choose.
TEST(InstallCommands, AWrongTierIsRefusedAndTheFileIsUntouched) {
  const char* tiers[] = {"Solo", "TEAM", "unchosen", "", " solo"};
  for (const char* tier : tiers) {
    SCOPED_TRACE(tier);
    testing::CoreFixture core;
    core.call("storloom_install_choose", Value{{"tier", "team"}, {"server", "https://s"}}).ok();
    std::string before = testing::TempDir::read(settings_file(core));
    auto error = core.call("storloom_install_choose", Value{{"tier", tier}}).error();
    EXPECT_EQ(error, (Value{{"reason", "invalid"},
                            {"message", "StorLoom did not understand that answer."},
                            {"issues", Value::array()}}));
    EXPECT_EQ(testing::TempDir::read(settings_file(core)), before);
  }
}

TEST(InstallCommands, NoDataFolderReadsUnsetAndRefusesWrites) {
  auto app = std::make_shared<framework::App>(framework::AppFolders{},
                                              std::make_shared<platform::ScriptedDialogs>());
  // read_settings returns plain settings and has no way to report an error, so a missing data
  // folder reads as nothing set. The write has to report it, or the change would be lost
  // unnoticed.
  EXPECT_EQ(settings::read_settings(*app), settings::Settings{});
  auto written =
      settings::write_settings(*app, settings::Settings{"solo", std::nullopt, std::nullopt});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_value(),
            (Value{{"reason", "unavailable"},
                   {"subsystem", "install.settings"},
                   {"message",
                    "StorLoom could not find where this computer keeps application settings."}}));
}

// Two writers changing different fields at the same time: each change survives, because the
// read, the change and the write happen under one lock.
TEST(InstallCommands, ConcurrentReadChangeWritesLoseNothing) {
  testing::CoreFixture core;
  constexpr int kRounds = 50;
  auto writer = [&](bool tier) {
    for (int i = 0; i < kRounds; ++i) {
      auto result = settings::update_settings(core.app(), [&](settings::Settings s) {
        if (tier) {
          // Each flip builds on the stored tier: unset to solo, solo to team, and so on. A single
          // lost flip would leave solo after 50 rounds.
          s.tier = s.tier == "solo" ? "team" : "solo";
        } else {
          s.backup = settings::BackupSetting{"dropbox", "/d" + std::to_string(i)};
        }
        return std::expected<settings::Settings, CommandError>(std::move(s));
      });
      // A failed assertion returns from this lambda only, ending its own thread's loop.
      ASSERT_TRUE(result.has_value());
    }
  };
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  settings::Settings final_settings = settings::read_settings(core.app());
  // kRounds flips from unset: an even number ends on "team".
  EXPECT_EQ(final_settings.tier, "team");
  EXPECT_EQ(final_settings.backup,
            (settings::BackupSetting{"dropbox", "/d" + std::to_string(kRounds - 1)}));
}

}  // namespace
}  // namespace storloom::settings
