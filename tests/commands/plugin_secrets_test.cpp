// Plugin secrets in the real Secret Service (a private bus with an unlocked keyring, as
// scripts/test runs the core tests), through the dispatcher. Every test uses plugin ids of its
// own, since the tests of one run share that keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/keychain.h"
#include "support/command_fixture.h"
#include "support/keychain_probe.h"
#include "support/log_capture.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

constexpr const char* kService = "org.storloom.app.plugin";
constexpr const char* kKeychainRefusal =
    R"({"message":"StorLoom could not reach your Keychain, where it keeps plugins’ secrets. )"
    R"(Try again in a moment.","reason":"unavailable","subsystem":"keychain"})";

// The process id and the clock keep ids apart between runs that meet the same keyring, and the
// counter separates two calls within one clock tick. The stem "two" gives "test.two-", then
// process id, ticks and counter joined by dashes. The counter is shared by all stems, so the next
// id ends in a higher number whatever its stem.
std::string unique_plugin_id(std::string_view stem) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "test." + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(now) + "-" + std::to_string(counter++);
}

// A file that cannot be opened reads as the empty text, so a comparison with text that is not
// empty also shows that the file exists.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file without going through the commands, which lets a test plant a list that
// the commands would not write themselves.
void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The files below `folder` whose bytes hold `needle`.
std::vector<std::string> files_holding(const stdfs::path& folder, std::string_view needle) {
  // The search is for the plain bytes in one piece; a value stored in some encoded form would not
  // be found.
  std::vector<std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (read_file(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Each test has its own core and data folder, but the keyring outlives them both. install
// therefore notes every id in ids_, and TearDown uses that list to take the test's items out
// again.
class PluginSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs; ids_ is empty then, so it
    // does not touch the keyring.
    if (!testing::keyring_reachable()) GTEST_SKIP() << "no session bus (run under scripts/test)";
  }
  void TearDown() override {
    for (const std::string& id : ids_) {
      // These are the two secrets that install declares, so a test that stores a secret under
      // another key must add it here. The result is dropped because a key may never have been set
      // or may be cleared already.
      for (const char* key : {"apiKey", "token"}) {
        (void)platform::keychain::remove_secret(kService, id + "/" + key);
      }
    }
  }

  stdfs::path plugins() const { return core_.base() / "data" / "plugins"; }
  stdfs::path list_file() const { return plugins() / "secrets.json"; }

  // Folds the three outcomes into one text, so that a test can compare with a single EXPECT_EQ: no
  // handler, the answer's JSON, or the error's JSON. A command that succeeds with nothing to say
  // gives "null".
  std::string call(const char* command, Value args) {
    auto result = core_.call(command, std::move(args));
    if (!result.response) return "(not handled)";
    if (*result.response) return **result.response;
    return json::value_to_string(result.response->error());
  }
  // A plugin declaring two secrets and one plain text setting.
  std::string install(std::string_view stem, const char* name = "Weather") {
    const std::string id = unique_plugin_id(stem);
    ids_.push_back(id);
    Value manifest = {{"id", id},
                      {"name", name},
                      {"contributes",
                       {{"settings", Value::array({{{"key", "apiKey"}, {"type", "secret"}},
                                                   {{"key", "token"}, {"type", "secret"}},
                                                   {{"key", "region"}, {"type", "text"}}})}}}};
    Value args = {{"manifest", manifest},
                  {"files", {{"main.js", "eA=="}}},
                  {"installedAt", "2026-01-01T00:00:00Z"}};
    // The first twelve characters end at the f of false: a newly installed plugin starts disabled.
    // The rest of the summary is left unchecked here.
    EXPECT_EQ(call("storloom_plugins_install", std::move(args)).substr(0, 12), R"({"enabled":f)");
    return id;
  }
  // The value is a JSON value and not a string, so that a test can also pass null to clear a key.
  std::string set(const std::string& id, const char* key, Value value) {
    return call("storloom_plugins_set_secret",
                {{"pluginId", id}, {"key", key}, {"value", std::move(value)}});
  }
  std::string values(const std::string& id) {
    return call("storloom_plugins_secrets", {{"pluginId", id}});
  }
  // The secretsSet of the plugin's summary in the list.
  Value listed(const std::string& id) {
    auto list = json::parse_strict(call("storloom_plugins_list", Value::object())).value();
    for (const Value& summary : list) {
      if (summary["manifest"]["id"] == id) return summary["secretsSet"];
    }
    // Null means that the plugin is not in the list at all, unlike the empty array of a listed
    // plugin with no secret set.
    return nullptr;
  }

  testing::CoreFixture core_;
  std::vector<std::string> ids_;
};

TEST_F(PluginSecrets, TwoKeysKeptInTheKeyringAndOnlyTheirNamesInTheList) {
  const std::string id = install("two");
  // The token is set first although apiKey sorts before it, so the answers and the file below show
  // sorted order and not the order of setting.
  EXPECT_EQ(set(id, "token", "tok-SECRET-2"), "null");
  EXPECT_EQ(set(id, "apiKey", "key-SECRET-1"), "null");
  EXPECT_EQ(values(id), R"({"apiKey":"key-SECRET-1","token":"tok-SECRET-2"})");
  // Asks the keyring itself, where the item is named by plugin id, slash and key; exactly one item
  // may exist under that name.
  EXPECT_EQ(testing::default_collection_secrets(kService, id + "/apiKey"),
            std::vector<std::string>{"key-SECRET-1"});
  EXPECT_EQ(read_file(list_file()),
            "{\n  \"" + id + "\": [\n    \"apiKey\",\n    \"token\"\n  ]\n}");
  struct stat status {};
  ASSERT_EQ(::stat(list_file().c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the file must
  // have read and write for its owner and nothing else.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Both values contain the word SECRET, so one search of the core's whole folder covers them.
  EXPECT_EQ(files_holding(core_.base(), "SECRET"), std::vector<std::string>{});
  EXPECT_EQ(listed(id), Value::array({"apiKey", "token"}));

  // A key declared as plain text is no secret; the issue path is that key alone.
  EXPECT_EQ(set(id, "region", "eu"),
            R"({"issues":[{"code":"invalid","message":"Weather has no secret called “region”.",)"
            R"("path":["region"]}],"message":"Weather has no secret called “region”.",)"
            R"("reason":"invalid"})");
  EXPECT_EQ(set("no.such-plugin", "apiKey", "x").find("not installed") != std::string::npos, true);

  // The empty text clears like null; the plugin leaves the list with its last key.
  EXPECT_EQ(set(id, "token", ""), "null");
  EXPECT_TRUE(testing::default_collection_secrets(kService, id + "/token").empty());
  EXPECT_EQ(values(id), R"({"apiKey":"key-SECRET-1"})");
  EXPECT_EQ(set(id, "apiKey", nullptr), "null");
  EXPECT_EQ(read_file(list_file()), "{}");
  EXPECT_EQ(values(id), "{}");
  // Clearing what was never set still succeeds.
  EXPECT_EQ(set(id, "token", nullptr), "null");
}

TEST_F(PluginSecrets, AnItemDeletedElsewhereLeavesTheValuesButNotTheSummary) {
  const std::string id = install("gone");
  ASSERT_EQ(set(id, "apiKey", "a-SECRET"), "null");
  ASSERT_EQ(set(id, "token", "t-SECRET"), "null");
  // Deletes the item behind the list's back; the true shows that it was there. secrets.json still
  // names the token, so the summary, which follows the list, shows it, while the values leave out
  // a key without an item.
  ASSERT_EQ(platform::keychain::remove_secret(kService, id + "/token").value(), true);
  EXPECT_EQ(values(id), R"({"apiKey":"a-SECRET"})");
  EXPECT_EQ(listed(id), Value::array({"apiKey", "token"}));
}

TEST_F(PluginSecrets, TheEarlierFormMovesOnceIntoTheKeyring) {
  const std::string id = install("earlier");
  // In the earlier form a plugin's entry is an object of keys and values, not an array of names.
  // One value is empty, to show what the move does with it.
  write_file(list_file(), "{\"" + id + "\": {\"token\": \"\", \"apiKey\": \"old-SECRET\"}}");
  // Listing alone moves nothing, but shows both keys as set.
  EXPECT_EQ(listed(id), Value::array({"apiKey", "token"}));
  testing::LogCapture log;
  // Reading the values triggers the move: the file now holds names only. The empty token keeps its
  // name in the list but gets no keyring item, so it is missing from the values.
  EXPECT_EQ(values(id), R"({"apiKey":"old-SECRET"})");
  EXPECT_EQ(read_file(list_file()),
            "{\n  \"" + id + "\": [\n    \"apiKey\",\n    \"token\"\n  ]\n}");
  EXPECT_TRUE(testing::default_collection_secrets(kService, id + "/token").empty());
  EXPECT_EQ(values(id), R"({"apiKey":"old-SECRET"})");
  // Two reads of the values ran under this capture and left one line between them, so the second
  // found nothing to move.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[storloom_desktop::plugins] [info] storloom: plugin secrets "
                                     "moved from secrets.json to the Keychain"});
  EXPECT_EQ(files_holding(core_.base(), "SECRET"), std::vector<std::string>{});
}

TEST_F(PluginSecrets, AMalformedListIsRefusedEverywhereAndLeftAsItIs) {
  const std::string id = install("malformed");
  // One number among the names is enough to refuse the whole list, even though "apiKey" beside it
  // is well formed.
  const std::string text = "{\"" + id + "\": [\"apiKey\", 1]}";
  write_file(list_file(), text);
  const std::string refusal =
      R"({"message":"StorLoom could not read its list of plugin secrets, so it left the list as it is. Move )" +
      list_file().string() +
      R"( aside, then enter the secrets again.","reason":"unavailable","subsystem":"plugins.secrets"})";
  testing::LogCapture log;
  EXPECT_EQ(set(id, "apiKey", "x-SECRET"), refusal);
  EXPECT_EQ(set(id, "apiKey", nullptr), refusal);
  EXPECT_EQ(values(id), refusal);
  // The plugin list does not fail with the secrets: the plugin is still listed, with no secret
  // shown as set.
  EXPECT_EQ(listed(id), Value::array());
  EXPECT_EQ(read_file(list_file()), text);
  // The refused set must not have stored its value first, or an item would remain that no list
  // names.
  EXPECT_TRUE(testing::default_collection_secrets(kService, id + "/apiKey").empty());
  // The removal still succeeds, with a warning that the secrets stay.
  EXPECT_EQ(call("storloom_plugins_remove", {{"pluginId", id}}), "null");
  EXPECT_EQ(read_file(list_file()), text);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, since the calls before the removal ran under the same capture.
  EXPECT_EQ(lines.back(), "[storloom_desktop::plugins] [warning] storloom: the secrets of " + id +
                              " could not be forgotten: StorLoom could not read its list of "
                              "plugin secrets, so it left the list as it is. Move " +
                              list_file().string() + " aside, then enter the secrets again.");
}

TEST_F(PluginSecrets, RemoveForgetsTheItems) {
  const std::string id = install("removed");
  ASSERT_EQ(set(id, "apiKey", "r-SECRET-1"), "null");
  ASSERT_EQ(set(id, "token", "r-SECRET-2"), "null");
  // A second plugin with a secret of its own shows that the removal takes out one entry and leaves
  // the other in the list.
  const std::string other = install("kept");
  ASSERT_EQ(set(other, "apiKey", "k-SECRET"), "null");
  EXPECT_EQ(call("storloom_plugins_remove", {{"pluginId", id}}), "null");
  EXPECT_FALSE(stdfs::exists(plugins() / id));
  EXPECT_TRUE(testing::default_collection_secrets(kService, id + "/apiKey").empty());
  EXPECT_TRUE(testing::default_collection_secrets(kService, id + "/token").empty());
  EXPECT_EQ(read_file(list_file()), "{\n  \"" + other + "\": [\n    \"apiKey\"\n  ]\n}");

  // Installed again and listed again by hand, the keys read as absent.
  Value manifest = {
      {"id", id},
      {"contributes", {{"settings", Value::array({{{"key", "apiKey"}, {"type", "secret"}}})}}}};
  ASSERT_EQ(call("storloom_plugins_install",
                 {{"manifest", manifest}, {"files", Value::object()}, {"installedAt", "t"}})
                .substr(0, 1),
            "{");
  // The list names both keys again, so a surviving item would show up in the values. The empty
  // answer means that the removal deleted the items and not just their names.
  write_file(list_file(), "{\"" + id + "\": [\"apiKey\", \"token\"]}");
  EXPECT_EQ(values(id), "{}");
  EXPECT_EQ(values(other), "{}");  // not listed any more by the hand-written list
}

}  // namespace
}  // namespace storloom::commands
