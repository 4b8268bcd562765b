// The AI agents' switch and keys through the real dispatcher, and agents.json as it lands on
// disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "agents/bridge.h"
#include "agents/pending.h"
#include "agents/store.h"
#include "codec/base64.h"
#include "crypto/sha256.h"
#include "fs/clock.h"
#include "paths/project_key.h"
#include "support/command_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace storloom {
namespace {

using json::Value;

// Tests the switch and the keys from the command down to the bytes of agents.json, with the clock
// pinned where times are compared. Commands go through the core's dispatcher, which finds the
// project by the manifest id written by the helper, and the results are checked both in the reply
// and in the file. Other tests use the store alone for its text form, or ask a bridge directly
// whether a key lets an agent in. A file that does not read is treated as empty, and the first
// change afterwards replaces it and keeps the old text beside it.
class PinnedClock : public fs::WallClock {
 public:
  static constexpr std::int64_t kMillis = 1'700'000'000'123;
  // Splits milliseconds into seconds and nanoseconds: 1700000000123 becomes 1700000000 s and
  // 123000000 ns, which reads back as the same millisecond.
  timespec now() const override { return {kMillis / 1000, (kMillis % 1000) * 1'000'000}; }
};

// A text that does not parse fails the test but does not end it: the caller goes on with a null
// value.
Value parse(const std::string& text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Value());
}

std::filesystem::path agents_file(testing::CoreFixture& core) {
  return core.base() / "config" / "agents.json";
}

// A project with a manifest id, open in the core.
std::filesystem::path open_with_id(testing::CoreFixture& core, std::string_view id) {
  std::filesystem::path root = core.seat_project("p");
  // The stream is a temporary, so the manifest is flushed and closed at the end of this statement.
  // The id is put in unescaped and must hold no quote or backslash.
  std::ofstream(root / "project.storloom.json") << "{\"id\": \"" << id << "\"}";
  return root;
}

// Tells whether the file was replaced by a new one. Comparing contents would miss a rewrite with
// the same text.
ino_t inode_of(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0);
  return status.st_ino;
}

TEST(AgentKeys, CreateListRevokeAndTheFileByteForByte) {
  PinnedClock clock;
  // Pinned before the core exists and released after it is gone. The clock is declared first
  // because the pin refers to it.
  fs::ScopedWallClock pinned(clock);
  testing::CoreFixture core;
  open_with_id(core, "proj-1");

  EXPECT_EQ(parse(core.call("storloom_agents_keys").ok()), Value::array());
  Value alpha = parse(core.call("storloom_agents_create_key", Value{{"name", "  Alpha\t"}}).ok());
  // The literal is split after \x01 because a hex escape takes in as many hex digits as follow:
  // "\x01a" would be the single character 0x1A. The name thus holds a quote, a backslash followed
  // by t, a control character and an a.
  Value beta = parse(core.call("storloom_agents_create_key", Value{{"name",
                                                                    "B\"e\\t\x01"
                                                                    "a"}})
                         .ok());

  for (const Value* made : {&alpha, &beta}) {
    const std::string secret = (*made)["secret"].get<std::string>();
    // 4 characters of "slm_" and 43 of base64url: 32 random-length-free bytes are 256 bits, at 6
    // bits a character 42.67, rounded up and written without padding.
    ASSERT_EQ(secret.size(), 47u);
    EXPECT_EQ(secret.substr(0, 4), "slm_");
    auto bytes = codec::base64url_decode(secret.substr(4));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    const Value& key = (*made)["key"];
    // The listed prefix is "slm_" and the next four characters, enough to recognise a key by but
    // not to use it.
    EXPECT_EQ(key["prefix"], secret.substr(0, 8));
    EXPECT_EQ(key["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(key["createdAt"], PinnedClock::kMillis);
    // A key that was never used has no such member at all, rather than null or 0.
    EXPECT_FALSE(key.contains("lastUsedAt"));
    // The digest stays in the file; replies to the window leave it out.
    EXPECT_FALSE(key.contains("sha256"));
  }
  EXPECT_EQ(alpha["key"]["name"], "Alpha");
  EXPECT_NE(alpha["secret"], beta["secret"]);

  // Made in the same millisecond: the one written later comes first; no secret in a listing.
  EXPECT_EQ(parse(core.call("storloom_agents_keys").ok()),
            Value::array({beta["key"], alpha["key"]}));

  // Builds the expected text of one key by hand. The name comes in already escaped and quoted, so
  // the test doesn't rely on the escaping it checks. The digest covers the whole secret, "slm_"
  // included, and the secret itself does not appear.
  auto entry = [](const Value& made, std::string_view name_text) {
    const std::string secret = made["secret"].get<std::string>();
    return "        {\n          \"id\": \"" + made["key"]["id"].get<std::string>() +
           "\",\n          \"name\": " + std::string(name_text) + ",\n          \"prefix\": \"" +
           secret.substr(0, 8) + "\",\n          \"sha256\": \"" +
           crypto::sha256_hex(secret).value() +
           "\",\n          \"createdAt\": 1700000000123\n        }";
  };
  // In the file the keys stand in the order they were made, alpha first, the reverse of the
  // listing above. Making a key leaves the switch off, and the text ends without a line break.
  const std::string expected =
      "{\n  \"projects\": {\n    \"proj-1\": {\n      \"enabled\": false,\n"
      "      \"keys\": [\n" +
      entry(alpha, "\"Alpha\"") + ",\n" + entry(beta, R"("B\"e\\t\u0001a")") +
      "\n      ]\n    }\n  }\n}";
  EXPECT_EQ(testing::TempDir::read(agents_file(core)), expected);

  // Revoking answers null whether or not there was such a key, as the repeated calls below show.
  EXPECT_EQ(core.call("storloom_agents_revoke_key", Value{{"id", alpha["key"]["id"]}}).ok(),
            "null");
  EXPECT_EQ(parse(core.call("storloom_agents_keys").ok()), Value::array({beta["key"]}));
  // A second revoke, or an id never made, writes nothing.
  const ino_t written = inode_of(agents_file(core));
  EXPECT_EQ(core.call("storloom_agents_revoke_key", Value{{"id", alpha["key"]["id"]}}).ok(),
            "null");
  EXPECT_EQ(core.call("storloom_agents_revoke_key", Value{{"id", "nope"}}).ok(), "null");
  EXPECT_EQ(inode_of(agents_file(core)), written);

  // The switch, and the file with it.
  EXPECT_EQ(parse(core.call("storloom_agents_settings").ok()),
            (Value{{"enabled", false}, {"listening", false}}));
  // Turning the switch on permits listening but does not start it, so "listening" stays false
  // afterwards.
  EXPECT_EQ(parse(core.call("storloom_agents_set_enabled", Value{{"enabled", true}}).ok()),
            (Value{{"enabled", true}}));
  EXPECT_EQ(parse(core.call("storloom_agents_settings").ok()),
            (Value{{"enabled", true}, {"listening", false}}));
}

TEST(AgentKeys, EmptyMapsAndListsAreWrittenShort) {
  agents::Stored stored;
  EXPECT_EQ(agents::store::serialize(stored), "{\n  \"projects\": {}\n}");
  // "b" goes in before "a", yet the text below lists "a" first: the order in the file is that of
  // the names and not of insertion.
  stored.projects["b"].enabled = true;
  // Looking up a missing name inserts a default entry, which is switched off and has no keys.
  stored.projects["a"];
  EXPECT_EQ(agents::store::serialize(stored),
            "{\n  \"projects\": {\n    \"a\": {\n      \"enabled\": false,\n      \"keys\": []\n"
            "    },\n    \"b\": {\n      \"enabled\": true,\n      \"keys\": []\n    }\n  }\n}");
  // Values that a real key would not have, such as a negative time and a one-letter digest, must
  // survive writing and reading unchanged.
  stored.projects["a"].keys.push_back({.id = "i",
                                       .name = "n",
                                       .prefix = "slm_abcd",
                                       .sha256 = "s",
                                       .created_at = -5,
                                       .last_used_at = 9});
  auto back = agents::store::parse(agents::store::serialize(stored));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, stored);
}

TEST(AgentKeys, KeyNamesAreTrimmedAndCountedInCharacters) {
  testing::CoreFixture core;
  open_with_id(core, "proj-1");
  std::string e80, e81, emoji80;
  // Two bytes each, so 80 characters take 160 bytes. A limit counted in bytes would refuse this
  // name.
  for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";
  e81 = e80 + "\xC3\xA9";
  // Four bytes each in UTF-8 and two units in UTF-16, so 80 of them pass only if code points are
  // counted: 320 bytes or 160 units would be over the limit.
  for (int i = 0; i < 80; ++i) emoji80 += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    const char* refusal;  // null: made, with the trimmed name
  };
  // \xE2\x80\x83 is the em space U+2003, so trimming has to know Unicode spaces and not just ASCII
  // ones. It also has to come before the count: the padded emoji name has 82 characters and is
  // accepted.
  const Case cases[] = {
      {"   ", "Give the key a name."},
      {"\xE2\x80\x83\n", "Give the key a name."},
      {e80, nullptr},
      {" " + emoji80 + "\xE2\x80\x83", nullptr},
      {e81, "A key's name can be at most 80 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = core.call("storloom_agents_create_key", Value{{"name", c.name}});
    if (c.refusal == nullptr) {
      Value made = parse(result.ok());
      // The byte 0xF0 occurs in the emoji name alone, which is how the expected trimmed name is
      // picked.
      EXPECT_EQ(made["key"]["name"], c.name.find("\xF0") != std::string::npos ? emoji80 : e80);
      continue;
    }
    // The same message is given twice, for the request as a whole and for the field "name".
    Value issue = {{"path", Value::array({"name"})}, {"message", c.refusal}, {"code", "invalid"}};
    EXPECT_EQ(
        result.error(),
        (Value{{"reason", "invalid"}, {"message", c.refusal}, {"issues", Value::array({issue})}}));
  }
}

TEST(AgentKeys, AFileThatDoesNotReadCountsAsEmptyWithAWarning) {
  // Three ways not to read: no JSON at all, a member given twice, and sound JSON whose key lacks
  // the other members it needs.
  for (const char* text : {"not json", "{\"projects\": {}, \"projects\": {}}",
                           "{\"projects\": {\"proj-1\": {\"keys\": [{\"id\": \"x\"}]}}}"}) {
    SCOPED_TRACE(text);
    testing::CoreFixture core;
    open_with_id(core, "proj-1");
    // The file is put there before the core has written any settings, so its folder may not exist
    // yet.
    std::filesystem::create_directories(agents_file(core).parent_path());
    std::ofstream(agents_file(core)) << text;
    testing::LogCapture log;
    EXPECT_EQ(parse(core.call("storloom_agents_settings").ok()),
              (Value{{"enabled", false}, {"listening", false}}));
    EXPECT_EQ(parse(core.call("storloom_agents_keys").ok()), Value::array());
    bool warned = false;
    for (const std::string& line : log.lines()) {
      // One matching line is enough, because two commands have read the file by now. The text
      // after the colon is left open, as the reason differs from case to case.
      warned = warned || line.find("[warning] storloom: " + agents_file(core).string() +
                                   " does not read, so no agent is let in: ") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    // Untouched until a change replaces it with a valid file holding only this project.
    EXPECT_EQ(testing::TempDir::read(agents_file(core)), text);
    core.call("storloom_agents_set_enabled", Value{{"enabled", true}}).ok();
    EXPECT_EQ(testing::TempDir::read(agents_file(core)),
              "{\n  \"projects\": {\n    \"proj-1\": {\n      \"enabled\": true,\n"
              "      \"keys\": []\n    }\n  }\n}");
  }
}

// A valid file's text with one enabled project per (project, key) pair, each key's digest made
// from its secret.
std::string file_with_keys(const std::vector<std::pair<std::string, std::string>>& keys) {
  agents::Stored stored;
  int n = 0;
  for (const auto& [project, secret] : keys) {
    // Pairs with the same project add to one entry, while the running number keeps the ids
    // distinct across the whole file.
    stored.projects[project].enabled = true;
    stored.projects[project].keys.push_back({.id = "id-" + std::to_string(n++),
                                             .name = "Laptop",
                                             .prefix = secret.substr(0, 8),
                                             .sha256 = crypto::sha256_hex(secret).value(),
                                             .created_at = 1'700'000'000'000,
                                             .last_used_at = std::nullopt});
  }
  return agents::store::serialize(stored);
}

bool warned_of(const testing::LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines()) {
    // Both must hold for the same line: the level at its start and the text anywhere after it.
    if (line.starts_with("[storloom_desktop] [warning] ") && line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(AgentKeys, AChangeKeepsAFileThatDidNotReadBesideItself) {
  testing::CoreFixture core;
  open_with_id(core, "proj-1");
  const std::filesystem::path file = agents_file(core);
  const std::filesystem::path kept = file.string() + ".damaged";
  std::filesystem::create_directories(file.parent_path());
  auto store = agents::store::settings_path(*core.app().state<agents::Agents>(), core.app());
  ASSERT_TRUE(store.has_value());
  // Asks the key check directly, without a listener or socket. A new bridge is built for each call
  // and forward is not used, so the empty sender is never needed.
  auto check = [&](const std::string& project, const std::string& key) {
    agents::AgentBridge bridge(project, *store, std::make_shared<agents::PendingRequests>(), 1,
                               std::chrono::milliseconds(10), nullptr);
    return bridge.authorize(key);
  };
  using Check = agents::AgentBridge::KeyCheck;

  // Other projects' keys and switches, one key's time written with a fraction.
  std::string damaged = file_with_keys({{"other-1", "slm_other_one_secret"},
                                        {"other-2", "slm_other_two_secret"},
                                        {"proj-1", "slm_this_project_secret"}});
  const std::string whole = "\"createdAt\": 1700000000000";
  // Changes the first time found, that of the key of "other-1". One number with a fraction is
  // enough to make the whole file unreadable, the other projects included. If the text were not
  // found, replace would throw.
  damaged.replace(damaged.find(whole), whole.size(), "\"createdAt\": 1.5");
  // Binary mode keeps the bytes as they are, since the kept copy is compared with this string byte
  // for byte.
  std::ofstream(file, std::ios::binary) << damaged;
  // Project, switch and digest all match this secret, so the file's failure to read is what turns
  // the key away.
  ASSERT_EQ(check("other-1", "slm_other_one_secret"), Check::kUnknown);

  {
    testing::LogCapture log;
    // The change starts from an empty state, so without the kept copy the other projects' keys
    // would be lost here.
    Value made = parse(core.call("storloom_agents_create_key", Value{{"name", "Desk"}}).ok());
    EXPECT_EQ(testing::TempDir::read(kept), damaged);
    EXPECT_TRUE(warned_of(log, kept.string())) << ::testing::PrintToString(log.lines());
    // The new file holds this project's new key alone.
    auto written = agents::store::parse(testing::TempDir::read(file));
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_EQ(written->projects.size(), 1u);
    ASSERT_EQ(written->projects.at("proj-1").keys.size(), 1u);
    EXPECT_EQ(written->projects.at("proj-1").keys[0].id, made["key"]["id"]);
  }
  // The kept file's keys still let no agent in.
  EXPECT_EQ(check("other-1", "slm_other_one_secret"), Check::kUnknown);
  EXPECT_EQ(check("other-2", "slm_other_two_secret"), Check::kUnknown);
  EXPECT_EQ(check("proj-1", "slm_this_project_secret"), Check::kUnknown);

  // A change to a file that reads keeps nothing more.
  EXPECT_EQ(parse(core.call("storloom_agents_set_enabled", Value{{"enabled", true}}).ok()),
            (Value{{"enabled", true}}));
  // Still the first damaged text: a sound file must not be copied over it.
  EXPECT_EQ(testing::TempDir::read(kept), damaged);

  // A file damaged again is kept in place of the one kept before.
  const std::string again = "{\"projects\": {\"other-3\": {\"enabled\": \"yes\"}}}\n";
  std::ofstream(file, std::ios::binary) << again;
  {
    testing::LogCapture log;
    EXPECT_EQ(parse(core.call("storloom_agents_set_enabled", Value{{"enabled", false}}).ok()),
              (Value{{"enabled", false}}));
    // There is room for one kept file, so the text kept earlier is gone from here on.
    EXPECT_EQ(testing::TempDir::read(kept), again);
    EXPECT_TRUE(warned_of(log, kept.string())) << ::testing::PrintToString(log.lines());
  }
  // The key "Desk" is missing because the test overwrote the file that held it. Setting the switch
  // to false still writes an entry for the project.
  EXPECT_EQ(testing::TempDir::read(file),
            "{\n  \"projects\": {\n    \"proj-1\": {\n      \"enabled\": false,\n"
            "      \"keys\": []\n    }\n  }\n}");
}

TEST(AgentKeys, CommandsNeedAnOpenProject) {
  testing::CoreFixture core;
  const Value refusal = {
      {"reason", "unavailable"},
      {"subsystem", "project"},
      {"message", "No project is open yet. Choose a project folder to get started."}};
  for (const char* command : {"storloom_agents_settings", "storloom_agents_keys"}) {
    EXPECT_EQ(core.call(command).error(), refusal) << command;
  }
  EXPECT_EQ(core.call("storloom_agents_listen", Value{{"on", true}}).error(), refusal);
  // The refusal comes before the store is touched, so not even an empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(agents_file(core)));
}

TEST(ProjectKey, ManifestIdElseTheFolder) {
  testing::TempDir temp;
  struct Case {
    const char* manifest;  // null: no manifest
    const char* key;       // null: "folder:" and the root
  };
  // An id counts if it is a non-empty string in a manifest that reads. An empty id, a number, an
  // array and a member given twice fall back to the folder, just as no manifest does.
  const Case cases[] = {
      {"{\"id\": \"abc\"}", "abc"},
      {"{\"id\": \"\"}", nullptr},
      {"{\"id\": 5}", nullptr},
      {"[\"id\"]", nullptr},
      {"{\"id\": \"a\", \"id\": \"b\"}", nullptr},
      {nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder of its own for each case, named 0, 1, 2 and so on, so no manifest is left over from
    // the case before.
    std::filesystem::path root = temp.path() / std::to_string(n++);
    std::filesystem::create_directories(root);
    if (c.manifest) temp.write(root.filename().string() + "/project.storloom.json", c.manifest);
    EXPECT_EQ(paths::project_key(root), c.key ? std::string(c.key) : "folder:" + root.string())
        << (c.manifest ? c.manifest : "none");
  }
}

}  // namespace
}  // namespace storloom
