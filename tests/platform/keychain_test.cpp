/*
 * Exercises storing, reading and removing secrets against a real keyring, and looks into the
 * default collection separately to see which items are there. Each test works under an account
 * name of its own and removes its item at the end. Results have two layers: the call may fail, and
 * a call that succeeds may still find nothing.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <string>

#include "support/keychain_probe.h"

namespace storloom::platform::keychain {
namespace {

using namespace std::string_literals;

constexpr const char* kService = "org.storloom.test";

// A skip in SetUp keeps the test's body from running, so without a reachable keyring the tests are
// reported as skipped and not as failed.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::keyring_reachable()) GTEST_SKIP() << "no session bus (run under scripts/test)";
  }
};

TEST_F(Keychain, KeepsReplacesAndRemovesBytesPerServiceAndAccount) {
  const std::string account = testing::unique_account("platform");
  auto missing = get_secret(kService, account);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(*missing);

  // Any byte survives, NUL and bytes that are no text included.
  const std::string first = "one\0two\xff"s;
  ASSERT_TRUE(set_secret(kService, account, "label", first));
  ASSERT_TRUE(set_secret(kService, account, "label", "second"));
  // Exactly one item may remain: a second set that added an item would leave two secrets here.
  EXPECT_EQ(testing::default_collection_secrets(kService, account),
            std::vector<std::string>{"second"});
  ASSERT_TRUE(set_secret(kService, account, "label", first));
  EXPECT_EQ(get_secret(kService, account).value(), first);

  // The service is part of the key: the same account under another service is another item.
  EXPECT_FALSE(get_secret("org.storloom.other", account).value());
  EXPECT_EQ(remove_secret("org.storloom.other", account).value(), false);

  EXPECT_EQ(remove_secret(kService, account).value(), true);
  // Removing what is no longer there succeeds with false; it is not an error.
  EXPECT_EQ(remove_secret(kService, account).value(), false);
  EXPECT_FALSE(get_secret(kService, account).value());
  EXPECT_TRUE(testing::default_collection_secrets(kService, account).empty());
}

TEST_F(Keychain, FindsItemsByTheirAttributesWhateverTheirSchema) {
  const std::string account = testing::unique_account("planted");
  ASSERT_TRUE(testing::plant_secret(kService, account, "from elsewhere"));
  EXPECT_EQ(get_secret(kService, account).value(), "from elsewhere");
  EXPECT_EQ(remove_secret(kService, account).value(), true);
  EXPECT_TRUE(testing::default_collection_secrets(kService, account).empty());
}

// A cut or mangled attribute would address someone else's item: refused, nothing touched.
TEST_F(Keychain, RefusesAttributesThatCannotTravelWhole) {
  const std::string account = testing::unique_account("cut");
  ASSERT_TRUE(set_secret(kService, account, "label", "kept"));
  // Cut at the NUL, this would be exactly the account that holds "kept", so a careless read, set
  // or remove would hit that item.
  const std::string with_nul = account + "\0tail"s;
  // \xc3 opens a two-byte UTF-8 sequence whose second byte is absent, so the name is not valid
  // text.
  const std::string not_text = account + "\xc3";
  for (const std::string& bad : {with_nul, not_text}) {
    auto read = get_secret(kService, bad);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().text.empty());
    EXPECT_FALSE(set_secret(kService, bad, "label", "other"));
    EXPECT_FALSE(remove_secret(kService, bad));
    EXPECT_FALSE(get_secret(kService + "\0"s, account));
  }
  EXPECT_EQ(get_secret(kService, account).value(), "kept");
  EXPECT_EQ(testing::default_collection_secrets(kService, account),
            std::vector<std::string>{"kept"});
  EXPECT_TRUE(remove_secret(kService, account).value());
}

}  // namespace
}  // namespace storloom::platform::keychain
