/*
 * Turns a JSON query into one SQL statement over the search table, and the rows it gives into JSON
 * hits. read_search_query reads the argument into a plain struct; search takes words from its
 * text, builds the statement with search_sql, binds the values and steps through the rows, passing
 * each through read_row and search_hit. Two orders must stay in step: the placeholders in
 * search_sql with the binds in search, and the selected columns with the numbers in read_row.
 */
#include "index/search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "index/query_terms.h"
#include "text/white_space.h"

namespace storloom::index {
namespace {

constexpr std::int64_t kWindow = 240;
constexpr const char* kEllipsis = "…";

// An invalid sequence becomes U+FFFD instead of being dropped. The bytes reserved are enough,
// since each code point takes at least one byte.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    if (!error) out.append(bytes, static_cast<std::size_t>(length));
  }
  return out;
}

// The root locale keeps the result the same whatever language the machine uses: a Turkish one
// would lowercase "I" to a dotless "ı".
std::u32string lowered_code_points(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return code_points(lowered);
}

std::optional<json::Value> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The context's member `key` when it is text.
const std::string* context_text(const std::optional<json::Value>& context, std::string_view key) {
  if (!context) return nullptr;
  const json::Value* value = member(*context, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// SQLite's bm25 gives better matches lower numbers, so the sign is turned: -3.5 becomes 3.5 and
// higher means better. Infinity and NaN have no JSON form and become null, as a missing score
// does.
json::Value score_value(const std::optional<double>& score) {
  if (!score || !std::isfinite(*score)) return nullptr;
  return -*score;
}

// The two halves of the statement around its snippet and score columns.
constexpr std::string_view kColumns =
    "search_index.kind, search_index.title, search_index.location, search_index.partition";
// The scene's entity is looked up only in a context that is valid JSON: json_extract fails the
// whole statement on a malformed text, and one damaged row must not take every search down.
constexpr std::string_view kSource =
    "search_index.body, search_index.context, entities.display_name FROM search_index LEFT JOIN "
    "entities ON entities.id = CASE WHEN json_valid(search_index.context) THEN "
    "json_extract(search_index.context, '$.sceneEntity') END";

// Rows equal in score (or title) come in the order of their columns, never of their row ids: a
// file read again keeps its unchanged rows and gives new ones new ids, so an order by row id
// would drift from the one a fresh read of the same files gives. Two rows equal in all these
// columns (the kind is part of the location) give the same hit.
constexpr std::string_view kTieBreak =
    ", search_index.location, search_index.partition, search_index.title, search_index.body, "
    "search_index.context";

// Columns 0 to 3 come from kColumns, 4 and 5 are snippet and score, 6 to 8 come from kSource.
// Without words the constants '' and 0.0 fill 4 and 5, so read_row can use the same numbers.
std::string search_sql(bool with_words, std::size_t kinds) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += with_words ? ", snippet(search_index, 1, '', '', '…', 12), bm25(search_index), "
                    : ", '', 0.0, ";
  sql += kSource;
  sql += with_words ? " WHERE search_index MATCH ?" : " WHERE 1 = 1";
  if (kinds > 0) {
    sql += " AND search_index.kind IN (";
    sql += placeholder_list(kinds);
    sql += ")";
  }
  sql += with_words ? " ORDER BY bm25(search_index)" : " ORDER BY search_index.title";
  sql += kTieBreak;
  sql += " LIMIT ? OFFSET ?";
  return sql;
}

SearchRow read_row(const Statement& statement) {
  SearchRow row;
  row.kind = statement.text(0);
  row.title = statement.text(1);
  row.location = statement.optional_text(2);
  row.partition = statement.text(3);
  row.snippet = statement.text(4);
  if (!statement.is_null(5)) row.score = statement.real(5);
  row.body = statement.text(6);
  row.context = statement.optional_text(7);
  row.scene_name = statement.optional_text(8);
  return row;
}

}  // namespace

SearchQuery read_search_query(const json::Value& query) {
  SearchQuery read;
  if (const json::Value* text = member(query, "text"); text != nullptr && text->is_string()) {
    read.text = std::string(text::trim_white_space(text->get_ref<const std::string&>()));
  }
  if (const json::Value* kinds = member(query, "kinds"); kinds != nullptr && kinds->is_array()) {
    std::unordered_set<std::string> seen;
    for (const json::Value& kind : *kinds) {
      if (!kind.is_string()) continue;
      const auto& name = kind.get_ref<const std::string&>();
      if (seen.insert(name).second) read.kinds.push_back(name);
    }
  }
  // The lower bound of 1 matters to search, which calls a page full when it holds exactly `limit`
  // hits: with 0 an empty page would count as full.
  if (auto limit = json_integer(member(query, "limit"))) {
    read.limit = clamp_limit(*limit, 1, kSearchMaxLimit);
  }
  read.offset = cursor_offset(member(query, "cursor"));
  return read;
}

std::string snippet_window(std::string_view body, const std::vector<std::string>& lowered) {
  const std::string_view trimmed = text::trim_white_space(body);
  const std::u32string chars = code_points(trimmed);
  const auto n = static_cast<std::int64_t>(chars.size());
  // A short body goes back whole, before the cost of lowercasing. Past this line n is greater than
  // kWindow, which the clamp below relies on.
  if (n <= kWindow) return std::string(trimmed);

  const std::u32string haystack = lowered_code_points(trimmed);
  std::int64_t start = 0;
  // The order of the list decides, not the place in the body: the first listed word that is found
  // sets the window. When none is found, start stays 0 and the window shows the beginning.
  for (const std::string& word : lowered) {
    if (word.empty()) continue;
    const std::u32string needle = code_points(word);
    auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (found == haystack.end()) continue;
    const auto at = static_cast<std::int64_t>(found - haystack.begin());
    const auto length = static_cast<std::int64_t>(needle.size());
    // Centres the word: one of 10 characters has half = 115, so found at 500 in a body of 1000 it
    // gives 385 to 625. Found at 50, the start of -65 becomes 0; found at 950, 835 becomes 760. A
    // word of 240 or more starts the window.
    const std::int64_t half = (length >= kWindow ? 0 : kWindow - length) / 2;
    start = std::clamp<std::int64_t>(at - half, 0, n - kWindow);
    break;
  }
  const std::int64_t end = std::min(start + kWindow, n);

  std::string snippet;
  if (start > 0) snippet += kEllipsis;
  const std::string window = utf8(std::u32string_view(chars).substr(
      static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  // The cut can fall next to white space, so the piece is trimmed again before the ellipses are
  // joined on.
  snippet += text::trim_white_space(window);
  if (end < n) snippet += kEllipsis;
  return snippet;
}

json::Value search_hit(const SearchRow& row, const std::vector<std::string>& lowered) {
  json::Value hit = json::Value::object();
  hit["kind"] = row.kind;
  hit["partition"] = row.partition;
  hit["score"] = score_value(row.score);
  std::optional<json::Value> location = parse_json(row.location);
  hit["location"] = location ? std::move(*location) : json::Value(nullptr);
  if (row.kind != "script-element") {
    hit["title"] = row.title;
    hit["snippet"] = row.snippet;
    return hit;
  }

  // `context` must stay in scope to the end of the function: title, value and label point into it.
  std::optional<json::Value> context = parse_json(row.context);
  const std::string* title = context_text(context, "scriptTitle");
  hit["title"] = title != nullptr ? *title : std::string();
  hit["snippet"] = snippet_window(row.body, lowered);
  for (const char* key : {"speaker", "direction"}) {
    const std::string* value = context_text(context, key);
    if (value != nullptr && !value->empty()) hit[key] = *value;
  }
  // The joined entity's display name wins over the label kept in the context; a blank name counts
  // as none.
  if (row.scene_name && !text::is_blank(*row.scene_name)) {
    hit["scene"] = *row.scene_name;
  } else if (const std::string* label = context_text(context, "sceneLabel")) {
    hit["scene"] = *label;
  }
  return hit;
}

DbResult<Page> search(Database& db, const SearchQuery& query) {
  const std::vector<std::string> terms = query_terms(query.text);
  auto words = indexable_terms(db, terms);
  if (!words) return std::unexpected(std::move(words.error()));
  // Words that hold nothing the tokenizer indexes cannot match anything; a search made only of
  // them finds nothing rather than falling back to listing every row.
  if (!terms.empty() && words->empty()) return Page{};

  // False here means the text gave no terms at all, as the guard above has dealt with terms that
  // gave no words.
  const bool with_words = !words->empty();
  auto statement = db.prepare(search_sql(with_words, query.kinds.size()));
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Parameters count from 1 and follow the order in search_sql: match expression if there are
  // words, kinds, limit, offset.
  int index = 1;
  if (with_words) statement->bind(index++, match_expression(*words));
  for (const std::string& kind : query.kinds) statement->bind(index++, kind);
  statement->bind(index++, query.limit);
  statement->bind(index++, query.offset);

  const std::vector<std::string> lowered = lowered_words(query.text);
  Page page;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    page.items.push_back(search_hit(read_row(*statement), lowered));
  }
  // A full page may also be the last: exactly 50 rows at limit 50 give a cursor, and the search
  // that follows it returns an empty page without one.
  if (static_cast<std::int64_t>(page.items.size()) == query.limit) {
    page.cursor = next_cursor(query.offset, query.limit);
  }
  return page;
}

}  // namespace storloom::index
