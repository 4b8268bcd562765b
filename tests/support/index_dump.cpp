/*
 * Renders an index as text so that two can be compared as strings, and builds reference indexes
 * from a project folder. dump_index runs the fixed section queries in order; the fresh variants
 * first fill a database in a temporary folder, fresh_dump through one ingest batch and
 * fresh_pass_dump through reconcile. The search section is an inner join, so unpaired rows on
 * either side would vanish from it; two further sections list them.
 */
#include "support/index_dump.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "index/ingest.h"
#include "index/open_index.h"
#include "index/reconcile.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::index::testing {
namespace {

struct Section {
  const char* title;
  const char* sql;
};

// Revisions differ with every checkout and are replaced; everything else is compared as is.
const Section kSections[] = {
    {"entities",
     "SELECT id, template, display_name, partition, '<revision>', updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node FROM entities"},
    {"documents", "SELECT id, kind, title, '<revision>', updated_at, path FROM documents"},
    {"search",
     "SELECT r.unit, r.graph, s.title, s.body, s.kind, s.unit, s.location, s.partition, "
     "s.context FROM search_index s JOIN search_rows r ON r.row = s.rowid"},
    {"search rows without a search row",
     "SELECT unit, graph FROM search_rows WHERE row NOT IN (SELECT rowid FROM search_index)"},
    {"search index rows without a search row",
     "SELECT unit, title FROM search_index WHERE rowid NOT IN (SELECT row FROM search_rows)"},
    {"refs", "SELECT source_unit, source_label, property, target_entity, origin FROM refs"},
    {"edges",
     "SELECT graph, id, source, target, target_graph, handle, condition, label, unit FROM edges"},
    {"files", "SELECT path, '<revision>' FROM files"},
    {"holders", "SELECT path, kind, id, own, readable FROM holders"},
    {"meta", "SELECT key, value FROM meta"},
};

// Keeps a NULL column distinguishable from an empty text.
std::string cell(const Statement& statement, int column) {
  if (statement.is_null(column)) return "null";
  return statement.text(column);
}

}  // namespace

std::string dump_index(Database& db, bool keep_revisions) {
  std::string out;
  for (const Section& section : kSections) {
    std::string sql = section.sql;
    if (keep_revisions) {
      // Swaps the quoted literal, 12 characters with its quotes, for the column name: "path,
      // '<revision>' FROM files" becomes "path, revision FROM files". The replacement has no
      // quotes, so the search cannot find it again and the loop ends.
      for (std::size_t at; (at = sql.find("'<revision>'")) != std::string::npos;) {
        sql.replace(at, 12, "revision");
      }
    }
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << section.sql;
    // A query that cannot be prepared fails the test and drops its section, title included; the
    // others are still dumped.
    if (!statement) continue;
    std::vector<std::string> rows;
    for (;;) {
      auto row = statement->step();
      EXPECT_TRUE(row.has_value());
      // Stops on an error as well as after the last row; rows read before an error stay in the
      // dump.
      if (!row || !*row) break;
      std::string line;
      for (int c = 0; c < statement->column_count(); ++c) {
        if (c > 0) line += " | ";
        line += cell(*statement, c);
      }
      rows.push_back(std::move(line));
    }
    // The queries have no ORDER BY, so sorting the finished lines makes the text independent of
    // insertion order. Duplicates are kept and show up as a difference.
    std::sort(rows.begin(), rows.end());
    out += "[";
    out += section.title;
    out += "]\n";
    for (const std::string& row : rows) out += row + "\n";
  }
  return out;
}

// The lock is held for the whole dump, so all sections describe one state. If it cannot be taken,
// the result is empty.
std::string dump_index(ProjectIndex& index, bool keep_revisions) {
  auto db = index.lock();
  EXPECT_TRUE(db.has_value());
  return db ? dump_index(**db, keep_revisions) : std::string();
}

std::string fresh_dump(const std::filesystem::path& root, bool keep_revisions) {
  // Declared before the database so that it is destroyed after it.
  storloom::testing::TempDir folder;
  Database fresh = fresh_index(folder.path());
  read_project(fresh, root);
  return dump_index(fresh, keep_revisions);
}

std::string fresh_pass_dump(const std::filesystem::path& root, bool keep_revisions) {
  storloom::testing::TempDir folder;
  ProjectIndex index(fresh_index(folder.path()));
  // Takes the shared index rather than a locked database, so no lock is held here; dump_index
  // takes its own afterwards.
  auto report = ingest::reconcile(index, root);
  EXPECT_TRUE(report.has_value()) << report.error().to_text();
  return dump_index(index, keep_revisions);
}

std::vector<std::string> project_files(const std::filesystem::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = entry.path().lexically_relative(root).generic_string();
    // The slash limits this to the folder's contents: ".storloom/index.db" is skipped,
    // ".storloom-notes" is kept.
    if (relative.starts_with(".storloom/")) continue;
    files.push_back(std::move(relative));
  }
  std::sort(files.begin(), files.end());
  return files;
}

void read_project(Database& db, const std::filesystem::path& root) {
  ingest::BatchCounts counts;
  const std::vector<std::string> files = project_files(root);
  auto done = ingest::ingest_batch_locked(db, root, files, {.check_known = true}, counts);
  ASSERT_TRUE(done.has_value()) << done.error().to_text();
  // Files that failed are counted apart from the batch's own result, so both are checked before
  // the index serves as a reference.
  ASSERT_EQ(counts.failed, 0u);
}

Database fresh_index(const std::filesystem::path& folder) {
  auto db = open_database(folder / "index.db");
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

std::filesystem::path fixture_project() {
  // Resolves the ".." step without requiring the folder to exist; a missing fixture shows only
  // when it is read.
  return std::filesystem::weakly_canonical(storloom::testing::test_source_dir() / ".." / "index" /
                                           "fixtures" / "project");
}

}  // namespace storloom::index::testing
