#include "durable/offline.h"

#include <gtest/gtest.h>

#include "durable/db_probe.h"
#include "durable/snapshot.h"
#include "support/temp_dir.h"

namespace storloom::durable {
namespace {

using json::Value;
using testing::DbProbe;
using testing::TempDir;

// Rows written by another program (or damaged) whose JSON texts do not parse: unit and owner
// list as null, a content is left out, a snapshot reads as none; the rows stay as they were.
TEST(OfflineLists, StoredTextsThatDoNotParse) {
  TempDir project;
  auto store = open_store(project.path());
  ASSERT_TRUE(store.has_value()) << store.error().to_text();
  DbProbe db(store_path(project.path()));
  db.exec(
      "INSERT INTO permission_snapshot VALUES (1, '{\"role\":');"
      "INSERT INTO offline_edits VALUES ('k1', '{unit', 7, 'r', NULL, 1);"
      "INSERT INTO drafts VALUES ('k1', 'not json', '[1,', 'cause', 2, NULL, '{\"a\":');"
      "INSERT INTO drafts VALUES ('k2', '\"u\"', 'null', 'cause', 3, 'r2', 'null');");

  EXPECT_EQ(read_snapshot(**store).value(), Value(nullptr));
  EXPECT_EQ(offline_edits_json(**store).value(),
            Value::array({Value{
                {"editedAt", 1}, {"reserved", true}, {"revision", "r"}, {"unit", nullptr}}}));
  Value unparsed_draft{
      {"capturedAt", 2}, {"cause", "cause"}, {"owner", nullptr}, {"unit", nullptr}};
  Value null_content{{"capturedAt", 3},  {"cause", "cause"}, {"content", nullptr},
                     {"owner", nullptr}, {"revision", "r2"}, {"unit", "u"}};
  EXPECT_EQ(drafts_json(**store).value(), Value::array({unparsed_draft, null_content}));
  EXPECT_EQ(db.rows("SELECT json FROM permission_snapshot"),
            std::vector<std::string>{"{\"role\":"});
}

}  // namespace
}  // namespace storloom::durable
