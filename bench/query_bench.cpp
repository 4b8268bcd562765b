// The index's queries against the same SQL run bare through the SQLite API, in the same run, on
// a rebuilt index of the generated projects chosen with --sizes (default medium,large).
//
// "ours" is the query function as the commands call it (index::search, index::backlinks,
// index::reference_problems, index::list_entities) under the project's index lock, building its
// page of JSON items. "bare" is a second, read-only connection to the same database file running
// the same statements with the same values (prepared once, as the connection's statement cache
// does for ours), stepping every row and reading every column, and building nothing. Before
// measuring, each case runs once with SQLite's statement trace on the real connection, to check
// that the bare statements are exactly the ones the query runs and answer as many rows; any
// further statement the query runs is named at the end.
//
// Each case cycles through a few variants (different words, targets or pages) so that no answer
// is measured from one warm spot. The figures at the end: per case and size, the mean time of
// both sides and their ratio; the ratio lines of the measures search (searches with words),
// backlinks and listing (the entity listing); and the 50th and 95th percentile of single
// searches with words. The xl size is run by hand (--sizes=large,xl).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "index/backlinks.h"
#include "index/entity_listing.h"
#include "index/open_index.h"
#include "index/query_terms.h"
#include "index/search.h"
#include "json/json.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The statements of the queries, as the query functions build them.
constexpr const char* kSearchColumns =
    "search_index.kind, search_index.title, search_index.location, search_index.partition";
constexpr const char* kSearchSource =
    "search_index.body, search_index.context, entities.display_name FROM search_index LEFT JOIN "
    "entities ON entities.id = CASE WHEN json_valid(search_index.context) THEN "
    "json_extract(search_index.context, '$.sceneEntity') END";
constexpr const char* kBacklinksSql =
    "SELECT source_unit, source_label, property, CASE WHEN EXISTS (SELECT 1 FROM entities WHERE "
    "entities.id = refs.target_entity) THEN 'ok' ELSE 'broken' END, origin FROM refs WHERE "
    "target_entity = ?1 ORDER BY source_unit, property, origin LIMIT ?2 OFFSET ?3";
constexpr const char* kProblemsSql =
    "SELECT source_unit, source_label, property, target_entity, status, origin FROM ( SELECT "
    "source_unit, source_label, property, target_entity, origin, CASE WHEN EXISTS (SELECT 1 FROM "
    "entities WHERE entities.id = refs.target_entity) THEN 'ok' ELSE 'broken' END AS status FROM "
    "refs) WHERE status <> 'ok' AND (?1 = 0 OR status IN (SELECT value FROM json_each(?2))) "
    "ORDER BY source_unit, property, origin LIMIT ?3 OFFSET ?4";
constexpr const char* kEntitiesSql =
    "SELECT id, template, display_name, partition, revision, updated_at, technical_name, "
    "properties FROM entities WHERE 1 = 1";

using Bound = std::variant<std::string, std::int64_t>;

struct BareStatement {
  std::string sql;
  std::vector<Bound> values;
};

// One way of asking a query: the real call, and the statements the bare side runs for it (the
// last one gives the page's rows).
struct Variant {
  std::function<index::DbResult<index::Page>(index::Database&)> ours;
  std::vector<BareStatement> bare;
};

struct QueryCase {
  std::string name;
  std::vector<Variant> variants;
};

std::string search_sql(bool with_words, std::size_t kinds) {
  std::string sql = "SELECT ";
  sql += kSearchColumns;
  sql += with_words ? ", snippet(search_index, 1, '', '', '…', 12), bm25(search_index), "
                    : ", '', 0.0, ";
  sql += kSearchSource;
  sql += with_words ? " WHERE search_index MATCH ?" : " WHERE 1 = 1";
  if (kinds > 0) sql += " AND search_index.kind IN (" + index::placeholder_list(kinds) + ")";
  sql += with_words ? " ORDER BY bm25(search_index)" : " ORDER BY search_index.title";
  sql +=
      ", search_index.location, search_index.partition, search_index.title, search_index.body, "
      "search_index.context LIMIT ? OFFSET ?";
  return sql;
}

Variant search_variant(std::string text, std::vector<std::string> kinds) {
  json::Value query = json::Value::object();
  query["text"] = text;
  if (!kinds.empty()) {
    query["kinds"] = json::Value::array();
    for (const std::string& kind : kinds) query["kinds"].push_back(kind);
  }
  const index::SearchQuery read = index::read_search_query(query);
  const std::vector<std::string> terms = index::query_terms(read.text);
  BareStatement bare{search_sql(!terms.empty(), read.kinds.size()), {}};
  if (!terms.empty()) bare.values.emplace_back(index::match_expression(terms));
  for (const std::string& kind : read.kinds) bare.values.emplace_back(kind);
  bare.values.emplace_back(read.limit);
  bare.values.emplace_back(read.offset);
  return {[read](index::Database& db) { return index::search(db, read); }, {std::move(bare)}};
}

Variant backlinks_variant(std::string target) {
  const index::ReferencePaging paging;
  return {[target, paging](index::Database& db) { return index::backlinks(db, target, paging); },
          {{kBacklinksSql, {target, paging.limit, paging.offset}}}};
}

Variant problems_variant(std::optional<std::vector<std::string>> statuses, std::int64_t offset) {
  index::ReferencePaging paging;
  paging.offset = offset;
  json::Value kept = json::Value::array();
  if (statuses) {
    for (const std::string& status : *statuses) {
      if (status != "ok") kept.push_back(status);
    }
  }
  BareStatement bare{kProblemsSql,
                     {std::int64_t{kept.empty() ? 0 : 1}, json::value_to_string(kept), paging.limit,
                      paging.offset}};
  return {[statuses, paging](index::Database& db) {
            return index::reference_problems(db, statuses, paging);
          },
          {std::move(bare)}};
}

Variant listing_variant(json::Value query) {
  const index::EntityQuery read = index::read_entity_query(query);
  std::string filtered = kEntitiesSql;
  std::vector<Bound> values;
  if (!read.templates.empty()) {
    filtered += " AND template IN (" + index::placeholder_list(read.templates.size()) + ")";
    for (const std::string& id : read.templates) values.emplace_back(id);
  }
  std::vector<Bound> paged = values;
  paged.emplace_back(read.limit);
  paged.emplace_back(read.offset);
  return {[read](index::Database& db) { return index::list_entities(db, read); },
          {{"SELECT count(*) FROM (" + filtered + ")", std::move(values)},
           {filtered + " ORDER BY id LIMIT ? OFFSET ?", std::move(paged)}}};
}

std::vector<QueryCase> query_cases() {
  const auto words = vocabulary();
  auto word = [&](std::size_t i) { return std::string(words[i % words.size()]); };
  std::vector<QueryCase> cases;

  // One to three whole words, as typed.
  QueryCase search_words{"search-words", {}};
  for (std::size_t i = 0; i < 24; ++i) {
    std::string text = word(i * 5);
    if (i % 3 >= 1) text.append(" ").append(word(i * 11 + 7));
    if (i % 3 == 2) text.append(" ").append(word(i * 13 + 3));
    search_words.variants.push_back(search_variant(text, {}));
  }
  cases.push_back(std::move(search_words));

  // The first two letters of a word, as while typing.
  QueryCase prefix{"search-prefix", {}};
  for (std::size_t i = 0; i < 12; ++i) {
    prefix.variants.push_back(search_variant(word(i * 7).substr(0, 2), {}));
  }
  cases.push_back(std::move(prefix));

  // A word within some kinds of row.
  QueryCase kinds{"search-kinds", {}};
  const std::vector<std::vector<std::string>> kind_lists = {
      {"entity"}, {"graph-node"}, {"script-element"}, {"entity", "graph-node"}};
  for (std::size_t i = 0; i < 12; ++i) {
    kinds.variants.push_back(search_variant(word(i * 3 + 1), kind_lists[i % kind_lists.size()]));
  }
  cases.push_back(std::move(kinds));

  // No words: rows of some kinds by title.
  QueryCase listing_kinds{"list-kinds", {}};
  for (const auto& list : kind_lists) listing_kinds.variants.push_back(search_variant("", list));
  cases.push_back(std::move(listing_kinds));

  QueryCase backlinks{"backlinks", {}};
  for (int i = 0; i < 16; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "ch%05d", i * 3);
    backlinks.variants.push_back(backlinks_variant(id));
  }
  cases.push_back(std::move(backlinks));

  QueryCase problems{"reference-problems", {}};
  problems.variants.push_back(problems_variant(std::nullopt, 0));
  problems.variants.push_back(problems_variant(std::vector<std::string>{"broken"}, 0));
  problems.variants.push_back(problems_variant(std::nullopt, 100));
  cases.push_back(std::move(problems));

  QueryCase listing{"entity-listing", {}};
  const json::Value summary_keys{
      {"character", {{"colours", json::Value::array({"bio"})}, {"cue", "name"}}},
      {"location", {{"colours", json::Value::array({"title"})}}}};
  for (const char* cursor : {"0", "100"}) {
    listing.variants.push_back(listing_variant({{"templates", json::Value::array({"character"})},
                                                {"summaryKeys", summary_keys},
                                                {"cursor", cursor}}));
  }
  listing.variants.push_back(listing_variant(
      {{"templates", json::Value::array({"location", "item"})}, {"summaryKeys", summary_keys}}));
  listing.variants.push_back(listing_variant({{"summaryKeys", summary_keys}}));
  cases.push_back(std::move(listing));
  return cases;
}

// The bare side: its own read-only connection, each statement prepared once.
class BareConnection {
 public:
  explicit BareConnection(const stdfs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      fail(std::string("cannot open the index bare: ") + sqlite3_errmsg(db_));
    }
  }
  ~BareConnection() {
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // Runs the statement, reading every column of every row; answers the number of rows.
  std::size_t run(const BareStatement& bare) {
    sqlite3_stmt*& statement = cache_[bare.sql];
    if (statement == nullptr &&
        sqlite3_prepare_v2(db_, bare.sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      fail(std::string("cannot prepare bare: ") + sqlite3_errmsg(db_));
    }
    int at = 1;
    for (const Bound& value : bare.values) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        sqlite3_bind_text(statement, at++, text->data(), static_cast<int>(text->size()),
                          SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(statement, at++, std::get<std::int64_t>(value));
      }
    }
    std::size_t rows = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      ++rows;
      const int columns = sqlite3_column_count(statement);
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
            break;
          case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(statement, c));
            break;
          case SQLITE_NULL:
            break;
          default:
            benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
            benchmark::DoNotOptimize(sqlite3_column_bytes(statement, c));
        }
      }
    }
    if (rc != SQLITE_DONE) fail(std::string("bare query failed: ") + sqlite3_errmsg(db_));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// A rebuilt index of one size, the bare connection beside it, and the cases.
struct Loaded {
  std::shared_ptr<index::ProjectIndex> index;
  std::unique_ptr<BareConnection> bare;
  std::vector<QueryCase> cases;
};

// Statements a query ran beyond the bare ones, by case name.
std::map<std::string, std::set<std::string>>& extra_statements() {
  static std::map<std::string, std::set<std::string>> extra;
  return extra;
}

int record_statement(unsigned kind, void* context, void* /*statement*/, void* sql) {
  if (kind == SQLITE_TRACE_STMT) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(static_cast<const char*>(sql));
  }
  return 0;
}

// Runs every variant once on both sides: the bare statements must be among those the query ran,
// and give as many rows as the page holds.
void check_cases(Loaded& loaded) {
  auto db = loaded.index->lock();
  if (!db) fail(db.error().to_text());
  for (const QueryCase& query : loaded.cases) {
    for (const Variant& variant : query.variants) {
      std::vector<std::string> ran;
      sqlite3_trace_v2((*db)->handle(), SQLITE_TRACE_STMT, record_statement, &ran);
      auto page = variant.ours(**db);
      sqlite3_trace_v2((*db)->handle(), 0, nullptr, nullptr);
      if (!page) fail(query.name + " failed: " + page.error().to_text());
      // Statements SQLite runs inside a virtual table come as comments ("-- ..."); they belong
      // to both sides.
      std::set<std::string> extra;
      for (const std::string& sql : ran) {
        if (!sql.starts_with("--")) extra.insert(sql);
      }
      std::size_t rows = 0;
      for (const BareStatement& bare : variant.bare) {
        if (extra.erase(bare.sql) == 0) {
          fail(query.name +
               ": the query no longer runs this statement; update the bench: " + bare.sql);
        }
        rows = loaded.bare->run(bare);
      }
      if (rows != page->items.size()) {
        fail(query.name + ": the bare statement gives another number of rows");
      }
      extra_statements()[query.name].insert(extra.begin(), extra.end());
    }
  }
}

Loaded& loaded(ProjectSize size) {
  // The project first: its folder must outlive (be made before) the connections kept here.
  const GeneratedProject& project = shared_project(size);
  static std::map<ProjectSize, Loaded> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  Loaded& fresh = made[size];
  fresh.index = rebuilt_index(project);
  fresh.bare = std::make_unique<BareConnection>(index::database_path(project.root));
  fresh.cases = query_cases();
  check_cases(fresh);
  return fresh;
}

// Per-call times, in seconds, of the last run of each benchmark.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> kept;
  return kept;
}

void BM_Ours(benchmark::State& state, ProjectSize size, std::size_t which, std::string name) {
  Loaded& l = loaded(size);
  const QueryCase& query = l.cases[which];
  std::vector<double>& times = samples()[name];
  times.clear();
  std::size_t at = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    const Variant& variant = query.variants[at++ % query.variants.size()];
    const auto start = Clock::now();
    {
      auto db = l.index->lock();
      if (!db) fail(db.error().to_text());
      auto page = variant.ours(**db);
      if (!page) fail(page.error().to_text());
      items += page->items.size();
      benchmark::DoNotOptimize(page);
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgIterations);
}

void BM_Bare(benchmark::State& state, ProjectSize size, std::size_t which, std::string name) {
  Loaded& l = loaded(size);
  const QueryCase& query = l.cases[which];
  std::vector<double>& times = samples()[name];
  times.clear();
  std::size_t at = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const Variant& variant = query.variants[at++ % query.variants.size()];
    const auto start = Clock::now();
    std::size_t page = 0;
    for (const BareStatement& bare : variant.bare) page = l.bare->run(bare);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    rows += page;
  }
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}

// The measures compared across runs, each with the case it is taken from.
constexpr std::pair<const char*, const char*> kMeasures[] = {
    {"search", "search-words"}, {"backlinks", "backlinks"}, {"listing", "entity-listing"}};

// Ten rounds of the 24 searches with words.
constexpr int kPercentileSearches = 240;

std::string name(const std::string& query, const char* side, ProjectSize size) {
  return query + "/" + side + "/" + name_of(size);
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes =
      take_sizes(argc, argv, {ProjectSize::kMedium, ProjectSize::kLarge});
  const std::vector<QueryCase> cases = query_cases();
  for (ProjectSize size : sizes) {
    for (std::size_t which = 0; which < cases.size(); ++which) {
      const std::string bare = name(cases[which].name, "bare", size);
      const std::string ours = name(cases[which].name, "ours", size);
      auto* bare_run = benchmark::RegisterBenchmark(bare.c_str(), BM_Bare, size, which, bare);
      auto* ours_run = benchmark::RegisterBenchmark(ours.c_str(), BM_Ours, size, which, ours);
      for (auto* run : {bare_run, ours_run}) {
        run->Unit(benchmark::kMicrosecond);
        // Enough single searches for a 95th percentile, whatever their speed.
        if (cases[which].name == "search-words") run->Iterations(kPercentileSearches);
      }
    }
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n%-30s %12s %12s %8s\n", "query", "ours (us)", "bare (us)", "ratio");
    for (ProjectSize size : sizes) {
      for (const QueryCase& query : cases) {
        auto ours = times.find(name(query.name, "ours", size));
        auto bare = times.find(name(query.name, "bare", size));
        if (ours == times.end() || bare == times.end() || bare->second <= 0) continue;
        const std::string label = query.name + ", " + name_of(size);
        std::printf("%-30s %12.1f %12.1f %8.2f\n", label.c_str(), ours->second * 1e6,
                    bare->second * 1e6, ours->second / bare->second);
      }
    }
    // One line per measure, from the case the measure names.
    std::printf("\n");
    for (ProjectSize size : sizes) {
      for (const auto& [measure, query] : kMeasures) {
        auto ours = times.find(name(query, "ours", size));
        auto bare = times.find(name(query, "bare", size));
        if (ours == times.end() || bare == times.end()) continue;
        print_ratio_line(measure, size, ours->second, bare->second);
      }
    }
    std::printf("\n");
    for (ProjectSize size : sizes) {
      for (const char* side : {"ours", "bare"}) {
        auto found = samples().find(name("search-words", side, size));
        if (found == samples().end() || found->second.empty()) continue;
        std::printf("searches with words, %s, %s: p50 %.1f us, p95 %.1f us over %zu searches\n",
                    name_of(size), side, percentile(found->second, 0.50) * 1e6,
                    percentile(found->second, 0.95) * 1e6, found->second.size());
      }
    }
    for (const auto& [query, statements] : extra_statements()) {
      for (const std::string& sql : statements) {
        std::printf("note: %s also runs \"%s\" (not on the bare side)\n", query.c_str(),
                    sql.c_str());
      }
    }
  });
}
