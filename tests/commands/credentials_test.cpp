// Studio tokens in the real Secret Service (a private bus with an unlocked keyring, as
// scripts/test runs the core tests). Every test uses accounts of its own.
#include "commands/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_fixture.h"
#include "support/keychain_probe.h"
#include "support/log_capture.h"

namespace storloom::commands {
namespace {

using json::Value;
using namespace std::string_literals;

// The tests also look items up directly under this name, so it must equal the service that
// keychain_entry gives.
constexpr const char* kService = "org.storloom.app";
// Compared as serialized text, so wording and key order both count.
constexpr const char* kRefusal =
    R"({"message":"StorLoom could not reach your Keychain to keep you signed in. Sign in again.",)"
    R"("reason":"unavailable","subsystem":"keychain"})";

TEST(KeychainEntry, TrimsBlanksThenTrailingSlashes) {
  const struct {
    const char* address;
    const char* account;
  } cases[] = {
      {"https://studio.example", "https://studio.example"},
      {"https://studio.example/", "https://studio.example"},
      {" https://studio.example// \t", "https://studio.example"},
      {"\u00a0https://studio.example/\u2003", "https://studio.example"},
      {"https://studio.example/ /", "https://studio.example/ "},
      {"HTTPS://Studio.example/path/", "HTTPS://Studio.example/path"},
      {"///", ""},
  };
  for (const auto& c : cases) {
    auto entry = credentials::keychain_entry(c.address);
    EXPECT_EQ(entry.service, kService);
    EXPECT_EQ(entry.account, c.account) << c.address;
  }
}

// The helpers return the answer as JSON text. For keep and forget "null" means success; for read
// it means nothing is stored. Without a reachable keyring the tests are skipped.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::keyring_reachable()) GTEST_SKIP() << "no session bus (run under scripts/test)";
  }
  // Unlike CallResult::ok(), this takes a refusal as an ordinary result, so tests can compare
  // either outcome as a string.
  std::string call(const char* command, Value args) {
    auto result = core_.call(command, std::move(args));
    if (!result.response) return "(not handled)";
    if (*result.response) return **result.response;
    return json::value_to_string(result.response->error());
  }
  static Value with_address(const std::string& address) {
    Value args = Value::object();
    args["address"] = address;
    return args;
  }
  std::string read(const std::string& address) {
    return call("storloom_token_read", with_address(address));
  }
  std::string keep(const std::string& address, const std::string& token) {
    Value args = with_address(address);
    args["token"] = token;
    return call("storloom_token_keep", std::move(args));
  }
  std::string forget(const std::string& address) {
    return call("storloom_token_forget", with_address(address));
  }
  // Each test gets a new core, but the keyring outlives it, so the tests forget the items they
  // store.
  testing::CoreFixture core_;
};

// Different spellings of one address must reach the same item, whichever was used to store it.
TEST_F(Tokens, OneItemPerTrimmedAddress) {
  const std::string account = testing::unique_account("studio");
  EXPECT_EQ(read(account), "null");
  EXPECT_EQ(keep(account + "/", "first"), "null");
  EXPECT_EQ(read(account), R"("first")");
  EXPECT_EQ(read(account + "// "), R"("first")");
  EXPECT_EQ(keep(" " + account, "second"), "null");
  EXPECT_EQ(read(account + "/"), R"("second")");
  // Looks into the keyring itself: a single secret shows that the second keep replaced the first
  // and added no item beside it.
  EXPECT_EQ(testing::default_collection_secrets(kService, account),
            std::vector<std::string>{"second"});
  // Case counts: another address, another item.
  EXPECT_EQ(read(account.substr(0, account.size() - 4) + "TEST"), "null");

  EXPECT_EQ(forget(account + "/"), "null");
  // Forgetting an item that is already gone also succeeds.
  EXPECT_EQ(forget(account), "null");
  EXPECT_EQ(read(account), "null");
  EXPECT_TRUE(testing::default_collection_secrets(kService, account).empty());
}

TEST_F(Tokens, AnyTextRoundTrips) {
  const std::string account = testing::unique_account("texts");
  // The s suffix keeps the text after an embedded NUL, so "before\0after"s has 12 characters. The
  // empty token must read back as an empty string, not as null.
  for (const std::string& token :
       {"Zeichen ü → 🎭"s, "before\0after"s, ""s, std::string(8192, 't')}) {
    ASSERT_EQ(keep(account, token), "null");
    EXPECT_EQ(read(account), json::value_to_string(Value(token)));
    EXPECT_EQ(testing::default_collection_secrets(kService, account),
              std::vector<std::string>{token});
  }
  EXPECT_EQ(forget(account), "null");
}

// The cut address would name another server's item: refused, and that item stays as it was.
TEST_F(Tokens, AnAddressHoldingNulIsRefusedAndTheCutAddressIsLeftAlone) {
  const std::string account = testing::unique_account("cut");
  ASSERT_EQ(keep(account, "theirs"), "null");
  // The suffix matters here too: a plain literal would end at the NUL and add nothing to the
  // address.
  const std::string with_nul = account + "\0/evil"s;
  // Capture starts after the successful keep, so the three lines expected below belong to the
  // three refusals.
  testing::LogCapture log;
  EXPECT_EQ(keep(with_nul, "mine"), kRefusal);
  EXPECT_EQ(read(with_nul), kRefusal);
  EXPECT_EQ(forget(with_nul), kRefusal);
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(read(account), R"("theirs")");
  EXPECT_EQ(forget(account), "null");
}

TEST_F(Tokens, ASecretThatIsNotTextIsAKeychainFailureWithOneWarning) {
  const std::string account = testing::unique_account("planted");
  // Planted past the commands, because the bytes 0xff and 0xfe never occur in valid UTF-8.
  ASSERT_TRUE(testing::plant_secret(kService, account, "tok\xff\xfe"));
  testing::LogCapture log;
  EXPECT_EQ(read(account), kRefusal);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[storloom_desktop::commands::credentials] [warning] storloom: the Keychain refused: "
            "the stored secret is not UTF-8 text");
  // Even the readable start of the secret must stay out of the log.
  EXPECT_EQ(lines[0].find("tok"), std::string::npos);
  // Forgetting still works on such an item.
  EXPECT_EQ(forget(account), "null");
  // A null here shows the item is gone; had it stayed, the read would be refused again.
  EXPECT_EQ(read(account), "null");
}

}  // namespace
}  // namespace storloom::commands
