/*
 * Records, lists and clears claims in a real store inside a temporary project. Writes and listings
 * go through the store's functions, while the table is read over a second connection, so a test
 * can tell a row that is gone from one that is merely no longer listed. The present moment is
 * passed in as an argument, which lets expiry be tested to the exact unit without waiting.
 */
#include "durable/claims.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "durable/db_probe.h"
#include "support/temp_dir.h"

namespace storloom::durable {
namespace {

using json::Value;
using testing::DbProbe;
using testing::TempDir;
using Rows = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000'000;

class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(project_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
    store_ = *opened;
  }

  // A fatal assertion here leaves only this helper, and the calling test carries on with the claim
  // unrecorded.
  void record(const Value& claim, std::int64_t now = kNow) {
    auto done = record_claim(*store_, claim, now);
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
  }
  // A failed listing is noted and becomes a null value, so the caller's comparison fails too
  // instead of reading an absent result.
  Value list(std::int64_t now) {
    auto listed = list_claims(*store_, now);
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(Value());
  }
  // Reads the rows without any expiry filter, in the column order the expected "|" texts below
  // follow.
  Rows table() {
    DbProbe db(store_path(project_.path()));
    return db.rows(
        "SELECT unit, unit_json, lease_id, holder_json, acquired_at, expires_at "
        "FROM claims ORDER BY unit");
  }

  TempDir project_;
  std::shared_ptr<Store> store_;
};

Value script_unit() { return Value{{"kind", "script"}, {"script", "s1"}}; }

TEST_F(Claims, AClaimIsListedUntilItsExpiryAndStaysInTheTable) {
  record(Value{{"unit", script_unit()},
               {"leaseId", "L1"},
               {"holder", Value{{"user", "ada"}}},
               {"acquiredAt", kNow},
               {"expiresAt", kNow + 2000},
               {"reserved", false}});

  Value expected = Value::array({Value{{"acquiredAt", kNow},
                                       {"expiresAt", kNow + 2000},
                                       {"holder", Value{{"user", "ada"}}},
                                       {"leaseId", "L1"},
                                       {"reserved", true},
                                       {"unit", script_unit()}}});
  // The claim goes in with reserved false and is listed with true: the listing does not echo what
  // the caller sent.
  EXPECT_EQ(list(kNow), expected);
  EXPECT_EQ(list(kNow + 1999), expected);
  // Expiry equal to the present moment no longer covers the unit.
  EXPECT_EQ(list(kNow + 2000), Value::array());
  // Listing hides an expired claim but does not delete it.
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(Claims, MissingOrUnusableFieldsTakeTheirDefaults) {
  struct Case {
    const char* name;
    Value claim;
    std::string row;
  };
  const std::string now = std::to_string(kNow);
  // An unusable acquisition time becomes the moment of recording, and an unusable expiry becomes
  // 0. A lease id that is not a string becomes empty text, which is the gap in "||", and a missing
  // holder is stored as null. 5.0 counts as unusable because it is not an integer, while -5 is one
  // and is kept.
  const std::vector<Case> cases = {
      {"not an object", Value::array({1, 2}), "null|null||null|" + now + "|0"},
      {"string unit, no expiry", Value{{"unit", "u"}, {"leaseId", 7}},
       "\"u\"|\"u\"||null|" + now + "|0"},
      {"times that are not integers",
       Value{{"unit", 1}, {"acquiredAt", 5.0}, {"expiresAt", "soon"}}, "1|1||null|" + now + "|0"},
      {"times beyond 64 bits",
       Value{{"unit", 2},
             {"acquiredAt", std::uint64_t{18'000'000'000'000'000'000u}},
             {"expiresAt", -5}},
       "2|2||null|" + now + "|-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case records a different unit, so without this the earlier rows would still be there
    // and the single-row comparison would fail.
    DbProbe(store_path(project_.path())).exec("DELETE FROM claims");
    record(c.claim);
    EXPECT_EQ(table(), Rows{c.row});
    // Without a future expiry nothing is ever listed.
    EXPECT_EQ(list(0), Value::array());
  }
}

TEST_F(Claims, OneRowPerUnitWhateverTheOrderOfItsMembers) {
  record(Value{{"unit", script_unit()}, {"leaseId", "first"}, {"acquiredAt", 1}, {"expiresAt", 5}});
  // The same unit spelled with its members the other way round.
  Value reordered = Value::object();
  reordered["script"] = "s1";
  reordered["kind"] = "script";
  record(Value{{"unit", reordered},
               {"leaseId", "second"},
               {"holder", "me"},
               {"acquiredAt", 2},
               {"expiresAt", 6}});
  const std::string key = R"({"kind":"script","script":"s1"})";
  // The second claim replaced the lease, holder and both times of the first, because both
  // spellings give one key with "kind" before "script".
  EXPECT_EQ(table(), Rows{key + "|" + key + "|second|\"me\"|2|6"});

  auto cleared =
      clear_claims(*store_, Value::array({Value::object({{"script", "s1"}, {"kind", "script"}})}));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(table(), Rows{});
}

TEST_F(Claims, ListingIsByAcquisitionWhateverTheOrderOfRecording) {
  // Recorded with acquisition times 30, 10, 20 and expected back as 10, 20, 30. The shared expiry,
  // one past the present moment, keeps all three listed.
  record(Value{{"unit", "c"}, {"acquiredAt", 30}, {"expiresAt", kNow + 1}});
  record(Value{{"unit", "a"}, {"acquiredAt", 10}, {"expiresAt", kNow + 1}});
  record(Value{{"unit", "b"}, {"acquiredAt", 20}, {"expiresAt", kNow + 1}});
  Value listed = list(kNow);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["unit"], "a");
  EXPECT_EQ(listed[1]["unit"], "b");
  EXPECT_EQ(listed[2]["unit"], "c");
}

TEST_F(Claims, ClearingNothingOrUnknownUnitsChangesNothing) {
  record(Value{{"unit", "kept"}, {"expiresAt", kNow + 10}});
  const Rows before = table();
  // Units that match no row, even null or an empty object, still count as success.
  for (const Value& units : {Value::array(), Value::array({"other", nullptr, Value::object()})}) {
    ASSERT_TRUE(clear_claims(*store_, units).has_value());
    EXPECT_EQ(table(), before);
  }
}

TEST_F(Claims, StoredTextThatDoesNotParseIsListedAsNull) {
  // Inserted directly, since the texts must be broken JSON. The largest 64-bit expiry keeps the
  // row listed, and the lease id survives because it is plain text that is not parsed.
  DbProbe(store_path(project_.path()))
      .exec("INSERT INTO claims VALUES ('k', '{broken', 'L', 'not json', 1, 9223372036854775807)");
  Value listed = list(kNow);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["unit"].is_null());
  EXPECT_TRUE(listed[0]["holder"].is_null());
  EXPECT_EQ(listed[0]["leaseId"], "L");
}

}  // namespace
}  // namespace storloom::durable
