/*
 * Checks who may call which command by asking a permission table, built from the real
 * configuration, for its refusal by command name, window label and origin. The expected plug-in
 * calls are flattened into keys and compared with the table in both directions, so a missing grant
 * and an extra one both fail. The names of the program's own commands are taken from
 * own_command_names(), so these tests check their shape and grants but not the list itself. Two
 * tests work without the shared table: one checks how ids and keys are spelled, the other resolves
 * a small manifest made by hand.
 */
#include "framework/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace storloom::framework {
namespace {

// The plug-in calls the main window may make, written out independently of the table's source.
const std::vector<std::pair<std::string, std::vector<std::string>>> kAdmittedPluginCalls = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_title",
      "theme",
      "title"}},
};

// Flattens the list above into the keys the table uses, so {"log", {"log"}} becomes
// "plugin:log|log". The key is put together by hand instead of through plugin_command_key(), so
// the expectation does not lean on the code it is meant to check.
std::vector<std::string> admitted_plugin_keys() {
  std::vector<std::string> keys;
  for (const auto& [plugin, commands] : kAdmittedPluginCalls) {
    for (const std::string& command : commands) keys.push_back("plugin:" + plugin + "|" + command);
  }
  return keys;
}

// Builds the table once for the whole suite rather than once per test. That works because table()
// hands it out as const, so no test can change what the next one sees.
class PermissionTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    table_ = new framework::PermissionTable(framework::PermissionTable::build());
  }
  static void TearDownTestSuite() { delete table_; }
  static const framework::PermissionTable& table() { return *table_; }

 private:
  // Null until SetUpTestSuite() has run. table() dereferences it without a check, so it may be
  // used only inside the tests of this suite.
  static inline framework::PermissionTable* table_ = nullptr;
};

// A refusal of std::nullopt means the call is admitted. This test alone would also pass with a
// table that admits too much; the next one closes that side.
TEST_F(PermissionTableTest, AdmitsEveryOwnCommandAndEveryListedPluginCallFromMain) {
  for (std::string_view name : framework::own_command_names()) {
    EXPECT_EQ(table().refusal(name, "main", framework::Origin::kLocal), std::nullopt) << name;
  }
  for (const std::string& key : admitted_plugin_keys()) {
    EXPECT_EQ(table().refusal(key, "main", framework::Origin::kLocal), std::nullopt) << key;
  }
}

TEST_F(PermissionTableTest, AllowsExactlyTheOwnCommandsAndTheListedPluginCalls) {
  const std::vector<std::string> plugin_keys = admitted_plugin_keys();
  std::set<std::string> expected(plugin_keys.begin(), plugin_keys.end());
  for (std::string_view name : framework::own_command_names()) expected.insert(std::string(name));
  std::set<std::string> allowed;
  // Only the keys are compared here. How many grants stand behind an own command is checked in the
  // next test.
  for (const auto& [key, grants] : table().allowed()) allowed.insert(key);
  EXPECT_EQ(allowed, expected);
  // A denial wins over a grant for the same command, as the resolve test below shows, so an entry
  // here could take back a call that the allowed list still names.
  EXPECT_TRUE(table().denied().empty());
}

TEST_F(PermissionTableTest, OwnCommandsAreDistinctNamesOfTheDispatcherShape) {
  std::set<std::string_view> seen;
  // For example, "storloom_a_b" and "storloom_a-b" would both come out as "allow-storloom-a-b".
  std::set<std::string> permission_ids;
  for (std::string_view name : framework::own_command_names()) {
    EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    EXPECT_TRUE(name.starts_with("storloom_")) << name;
    // Permission ids write "_" as "-": two names apart only there would share one permission.
    EXPECT_TRUE(permission_ids.insert(framework::allow_permission_id(name)).second) << name;
    // at() throws when a name has no entry, which also fails the test, so a command without any
    // grant cannot slip through.
    EXPECT_EQ(table().allowed().at(std::string(name)).size(), 1u) << "one grant each: " << name;
  }
}

// Each name is asked for from "main" with local origin, the combination that admits every listed
// call, so the name alone can be the reason for the refusal. The message repeats the name exactly
// as it was given; for the empty name this leaves two spaces after "Command".
TEST_F(PermissionTableTest, RefusesNamesAndCallsOutsideTheTable) {
  const std::vector<std::string> refused = {
      // Names the window knows but the core never serves.
      "storloom_extension_host_status", "storloom_extension_list", "storloom_extension_activate",
      "storloom_extension_deactivate", "storloom_extension_invoke", "storloom_lock_acquire",
      "storloom_lock_renew", "storloom_lock_release", "storloom_lock_status", "storloom_rag_query",
      "storloom_rag_index_status",
      // Near misses of real names: nothing is normalised.
      "Storloom_session", "storloom_session ", "storloom_sessio", "",
      // The dialog plug-in, and the page's alert and confirm that go through it.
      "plugin:dialog|message", "plugin:dialog|confirm", "plugin:dialog|ask", "plugin:dialog|open",
      "plugin:dialog|save",
      // Framework calls outside what the capability grants.
      "plugin:webview|internal_toggle_devtools", "plugin:window|close", "plugin:window|hide",
      "plugin:window|set_size", "plugin:shell|execute", "plugin:app|app_hide",
      // The two plug-ins that exist only as names.
      "plugin:storloom-drive|open", "plugin:storloom-share|share",
      // A core plug-in named with its "core:" prefix is another name.
      "plugin:core:window|title"};
  for (const std::string& name : refused) {
    EXPECT_EQ(table().refusal(name, "main", framework::Origin::kLocal),
              "Command " + name + " not allowed by ACL")
        << name;
  }
}

// Turns the previous test round: a command that is admitted from the local main window is refused
// once the window or the origin differs. The message is the same as for an unknown name, so a
// caller cannot tell from it which of the three was wrong.
TEST_F(PermissionTableTest, RefusesOtherWindowsAndRemoteContent) {
  struct Case {
    std::string name;
    std::string window;
    framework::Origin origin;
  };
  // Labels are compared exactly, so another case, a trailing space and an empty label all miss.
  // The remote rows with "main" show that the right window does not make up for the origin, and
  // the last row has both wrong.
  const std::vector<Case> cases = {
      {"storloom_session", "second", framework::Origin::kLocal},
      {"storloom_session", "Main", framework::Origin::kLocal},
      {"storloom_session", "main ", framework::Origin::kLocal},
      {"storloom_session", "", framework::Origin::kLocal},
      {"plugin:window|title", "settings", framework::Origin::kLocal},
      {"storloom_session", "main", framework::Origin::kRemote},
      {"plugin:log|log", "main", framework::Origin::kRemote},
      {"storloom_open_project", "other", framework::Origin::kRemote},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table().refusal(c.name, c.window, c.origin),
              "Command " + c.name + " not allowed by ACL")
        << c.name << " from " << c.window;
  }
}

TEST(PermissionIds, AreTheCommandNameWithDashes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"storloom_agents_answer", "allow-storloom-agents-answer", "deny-storloom-agents-answer"},
      {"storloom_vcs_bring_back_before_restore", "allow-storloom-vcs-bring-back-before-restore",
       "deny-storloom-vcs-bring-back-before-restore"},
      {"storloom_session", "allow-storloom-session", "deny-storloom-session"},
  };
  for (const auto& [command, allow, deny] : cases) {
    EXPECT_EQ(framework::allow_permission_id(command), allow);
    EXPECT_EQ(framework::deny_permission_id(command), deny);
  }
  // A leading "core:" is dropped when the key is built, and a name without it is used as it
  // stands. This is why the key "plugin:core:window|title" is refused above: lookups do not repeat
  // this step.
  EXPECT_EQ(framework::plugin_command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(framework::plugin_command_key("log", "log"), "plugin:log|log");
}

TEST_F(PermissionTableTest, OwnManifestHoldsBothPermissionsOfEveryCommandAndNothingElse) {
  const framework::PermissionManifest* own = nullptr;
  for (const framework::PermissionManifest& manifest : table().manifests()) {
    if (manifest.key == "__app-acl__") own = &manifest;
  }
  // Stops the test when the manifest is absent, because the lines below dereference the pointer.
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->default_set.has_value());
  std::set<std::string> expected;
  for (std::string_view name : framework::own_command_names()) {
    expected.insert(framework::allow_permission_id(name));
    expected.insert(framework::deny_permission_id(name));
  }
  std::set<std::string> actual;
  for (const auto& [id, permission] : own->permissions) actual.insert(id);
  EXPECT_EQ(actual, expected);
  // The three sets share no member and together grant every own command.
  std::multiset<std::string> members;
  // A multiset keeps repeats. A permission listed in two sets would appear twice in members but
  // once in allows and fail the comparison, where a plain set would hide it. A deny permission in
  // any of the sets would fail it too.
  for (const auto& [id, set] : own->sets) members.insert(set.members.begin(), set.members.end());
  std::multiset<std::string> allows;
  for (std::string_view name : framework::own_command_names())
    allows.insert(framework::allow_permission_id(name));
  EXPECT_EQ(members, allows);
}

// Works on a manifest with two awkward spots: command "a" is both allowed and denied, and the set
// "loop" lists itself beside "allow-b". Resolving has to come to an end on such a set and still
// grant its other member.
TEST(PermissionResolve, DeniesWinOverAllowsAndSetsThatNameThemselvesEnd) {
  framework::PermissionManifest manifest{"__app-acl__", std::nullopt, {}, {}};
  // The fields are the id, the commands it allows and the commands it denies, so "deny-a" leaves
  // the second empty and fills the third.
  manifest.permissions["allow-a"] = {"allow-a", {"a"}, {}};
  manifest.permissions["deny-a"] = {"deny-a", {}, {"a"}};
  manifest.permissions["allow-b"] = {"allow-b", {"b"}, {}};
  manifest.sets["loop"] = {"loop", {"loop", "allow-b"}};
  // The capability applies to windows matching "ma*", which takes in "main" and "mane" but not
  // "other". A set's id may stand in the list beside plain permission ids.
  framework::PermissionTable table = framework::PermissionTable::resolve(
      {manifest}, {{"cap", {"ma*"}, {"allow-a", "deny-a", "loop"}}});
  EXPECT_EQ(table.refusal("a", "main", framework::Origin::kLocal), "Command a not allowed by ACL");
  EXPECT_EQ(table.refusal("b", "main", framework::Origin::kLocal), std::nullopt);
  EXPECT_EQ(table.refusal("b", "mane", framework::Origin::kLocal), std::nullopt);
  EXPECT_EQ(table.refusal("b", "other", framework::Origin::kLocal), "Command b not allowed by ACL");
}

}  // namespace
}  // namespace storloom::framework
