/*
 * Checks the gate between a page and the app's commands. read_bridge_call turns the page's text
 * into a key, a command name and arguments, admit_call decides from the key, the page's origin,
 * the window and the permission table whether the call may go on, and reply_envelope wraps the
 * answer. Origins, app addresses and the making of keys are tested apart from that path.
 */
#include "framework/bridge_gate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace storloom::framework {
namespace {

// Twenty characters, the length that new_invoke_key gives, so the cases below can be one character
// short, one too long or differ in one place.
constexpr std::string_view kKey = "0123456789abcdefghij";
const std::string kPage = "storloom-app://localhost/index.html";

TEST(InvokeKey, IsTwentyZ85CharactersAndNewEveryTime) {
  const std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto key = framework::new_invoke_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    // insert reports false for a key already in the set, so each new key is compared with all the
    // earlier ones.
    EXPECT_TRUE(seen.insert(*key).second) << "repeated key " << *key;
  }
}

TEST(OriginOf, AcceptsOnlyTheAppsOwnOrigin) {
  // The scheme and host must match in full, not just as a prefix: localhost.example.com starts
  // with the right text and is still remote. A port, capital letters in the scheme or an empty
  // address also make it remote, while the path and query have no influence.
  const std::vector<std::pair<std::string, framework::Origin>> cases = {
      {"storloom-app://localhost/index.html", Origin::kLocal},
      {"storloom-app://localhost/", Origin::kLocal},
      {"storloom-app://localhost", Origin::kLocal},
      {"storloom-app://localhost/projects/1?x=2#y", Origin::kLocal},
      {"storloom-app://localhost.example.com/index.html", Origin::kRemote},
      {"storloom-app://localhost:8080/index.html", Origin::kRemote},
      {"storloom-app://other/index.html", Origin::kRemote},
      {"STORLOOM-APP://localhost/index.html", Origin::kRemote},
      {"http://127.0.0.1:4000/index.html", Origin::kRemote},
      {"https://localhost/index.html", Origin::kRemote},
      {"about:blank", framework::Origin::kRemote},
      {"", framework::Origin::kRemote},
  };
  for (const auto& [address, origin] : cases)
    EXPECT_EQ(framework::origin_of(address), origin) << address;
}

TEST(ReadBridgeCall, ReadsKeyNameAndArguments) {
  auto call =
      framework::read_bridge_call(R"({"key":"k","cmd":"storloom_confirm","args":{"title":"T"}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->key, "k");
  EXPECT_EQ(call->command, "storloom_confirm");
  EXPECT_EQ(call->args, json::Value({{"title", "T"}}));

  auto no_args = framework::read_bridge_call(R"({"key":"k","cmd":"storloom_session"})");
  ASSERT_TRUE(no_args.has_value());
  // Arguments left out are read as an empty object and not as null, so a command without arguments
  // needs no special case.
  EXPECT_EQ(no_args->args, json::Value::object());

  // Refused in turn: no key, a key that is not text, an array in place of the object, a key given
  // twice, text that is not JSON, and nothing at all.
  for (std::string_view bad :
       {R"({"cmd":"storloom_session"})", R"({"key":1,"cmd":"x"})", R"(["k","storloom_session"])",
        R"({"key":"k","key":"k","cmd":"x"})", "not json", ""}) {
    EXPECT_FALSE(framework::read_bridge_call(bad).has_value()) << bad;
  }
}

TEST(AdmitCall, ChecksTheKeyThenTheTable) {
  const framework::PermissionTable table = framework::PermissionTable::build();
  struct Case {
    std::string key;
    std::string command;
    std::string page;
    std::string window;
    std::expected<framework::Route, std::string> expected;
  };
  const std::string key(kKey);
  // A call passes only with the right key, a listed command, the app's own page and the window
  // "main". The first two cases show the routes for an own command and a plugin call. The next
  // three each break one other condition and share the ACL text, and the last four have a key that
  // is empty, cut to 19 characters, one too long, or wrong in its first character.
  const std::vector<Case> cases = {
      {key, "storloom_session", kPage, "main", framework::Route::kOwnCommand},
      {key, "plugin:event|listen", kPage, "main", framework::Route::kPluginCall},
      {key, "storloom_lock_acquire", kPage, "main",
       std::unexpected("Command storloom_lock_acquire not allowed by ACL")},
      {key, "storloom_session", "http://127.0.0.1:9/", "main",
       std::unexpected("Command storloom_session not allowed by ACL")},
      {key, "storloom_session", kPage, "second",
       std::unexpected("Command storloom_session not allowed by ACL")},
      {"", "storloom_session", kPage, "main",
       std::unexpected("Command storloom_session refused: the invoke key is missing or wrong")},
      {key.substr(0, 19), "storloom_session", kPage, "main",
       std::unexpected("Command storloom_session refused: the invoke key is missing or wrong")},
      {key + "x", "storloom_session", kPage, "main",
       std::unexpected("Command storloom_session refused: the invoke key is missing or wrong")},
      {"1123456789abcdefghij", "storloom_session", kPage, "main",
       std::unexpected("Command storloom_session refused: the invoke key is missing or wrong")},
  };
  for (const Case& c : cases) {
    framework::BridgeCall call{c.key, c.command, json::Value::object()};
    // Compares the whole result, so an admitted call must have the right route and a refused one
    // the exact text.
    EXPECT_EQ(framework::admit_call(table, kKey, call, c.page, c.window), c.expected)
        << c.command << " key " << c.key << " from " << c.page;
  }
  // A bridge that has no key admits nothing, not even a call without one.
  framework::BridgeCall keyless{"", "storloom_session", json::Value::object()};
  EXPECT_FALSE(framework::admit_call(table, "", keyless, kPage, "main").has_value());
}

TEST(ReplyEnvelope, WrapsValuesAndRejections) {
  // A successful response already holds JSON text, which goes into the envelope unquoted: {"a":1}
  // becomes {"ok":{"a":1}}. Rejections are JSON values and are written out here, so a plain string
  // gains its quotes.
  EXPECT_EQ(framework::reply_envelope(framework::Response(std::string(R"({"a":1})"))),
            R"({"ok":{"a":1}})");
  EXPECT_EQ(framework::reply_envelope(framework::Response(std::string("null"))), R"({"ok":null})");
  EXPECT_EQ(framework::reply_envelope(std::unexpected(json::Value("Command x not found"))),
            R"({"err":"Command x not found"})");
  EXPECT_EQ(framework::reply_envelope(
                std::unexpected(json::Value({{"reason", "invalid"}, {"message", "M"}}))),
            R"({"err":{"message":"M","reason":"invalid"}})");
}

TEST(AppAddress, JoinsTheOriginAndThePath) {
  EXPECT_EQ(framework::app_address("index.html"), "storloom-app://localhost/index.html");
  // A leading slash in the path must not be doubled.
  EXPECT_EQ(framework::app_address("/index.html"), "storloom-app://localhost/index.html");
}

}  // namespace
}  // namespace storloom::framework
