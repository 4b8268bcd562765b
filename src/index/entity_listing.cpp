/*
 * Turns a JSON listing request into SQL over the entities table and its rows into JSON items.
 * read_entity_query() extracts the filters, filtered() builds one statement text with its values
 * in matching order, and list_entities() uses that pair twice, to count and to fetch a page. Each
 * row goes through entity_listing(), which adds a colour, cue and avatar when the summary keys for
 * its template name suitable properties. Request members of the wrong type are passed over, not
 * refused.
 */
#include "index/entity_listing.h"

#include <unordered_set>
#include <utility>
#include <variant>

#include "index/query_terms.h"
#include "json/kept_members.h"
#include "text/white_space.h"

namespace storloom::index {
namespace {

// Both bounds are lengths in bytes of the whole data URL, prefix included, not of the decoded
// image.
constexpr std::size_t kAvatarMin = 22;
constexpr std::size_t kAvatarMax = 32000;

using Bound = std::variant<std::string, std::int64_t>;

// Null stands for both a missing member and one that is not a string. The pointer reaches into
// `object`, which must outlive it.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// The property named by the summary key `key` when it is a string.
const std::string* named_property(const json::Value& keys, std::string_view key,
                                  const json::Value& properties) {
  // Two lookups: with keys {"cue": "mood"} and properties {"mood": "calm"}, the key "cue" leads to
  // "calm".
  const std::string* name = text_member(keys, key);
  return name == nullptr ? nullptr : text_member(properties, *name);
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

void add_summary(const json::Value& keys, const json::Value& properties, json::Value& item) {
  if (const json::Value* colours = member(keys, "colours"); colours && colours->is_array()) {
    // The first listed property with non-blank text wins, so the order of the names is their
    // priority. The colour is stored as written, while the cue below is trimmed.
    for (const json::Value& name : *colours) {
      if (!name.is_string()) continue;
      const std::string* colour = text_member(properties, name.get_ref<const std::string&>());
      if (colour != nullptr && !text::is_blank(*colour)) {
        item["colour"] = *colour;
        break;
      }
    }
  }
  if (const std::string* cue = named_property(keys, "cue", properties)) {
    if (!text::is_blank(*cue)) item["cue"] = std::string(text::trim_white_space(*cue));
  }
  if (const std::string* avatar = named_property(keys, "avatar", properties)) {
    if (is_avatar_data_url(*avatar)) item["avatar"] = *avatar;
  }
}

// The properties add_summary may look at: the colours, the cue and the avatar the keys name.
std::vector<std::string_view> summary_names(const json::Value& keys) {
  std::vector<std::string_view> names;
  if (const json::Value* colours = member(keys, "colours"); colours && colours->is_array()) {
    for (const json::Value& name : *colours) {
      if (name.is_string()) names.push_back(name.get_ref<const std::string&>());
    }
  }
  for (std::string_view key : {"cue", "avatar"}) {
    if (const std::string* name = text_member(keys, key)) names.push_back(*name);
  }
  return names;
}

// The filtered statement and the values its placeholders take, in order.
struct Filtered {
  // Placeholders are plain "?" and match by position, so a clause added to the text must push its
  // values in the same order.
  std::string sql;
  std::vector<Bound> values;
};

Filtered filtered(const EntityQuery& query) {
  Filtered out;
  // The condition that is true for every row lets each filter below start with AND, whichever ones
  // are present.
  out.sql =
      "SELECT id, template, display_name, partition, revision, updated_at, technical_name, "
      "properties FROM entities WHERE 1 = 1";
  if (!query.templates.empty()) {
    out.sql += " AND template IN (" + placeholder_list(query.templates.size()) + ")";
    for (const std::string& id : query.templates) out.values.emplace_back(id);
  }
  if (query.updated_since) {
    out.sql += " AND updated_at >= ?";
    out.values.emplace_back(*query.updated_since);
  }
  if (query.anchor) {
    out.sql += " AND anchor_graph = ? AND anchor_node = ?";
    out.values.emplace_back(query.anchor->graph);
    out.values.emplace_back(query.anchor->node);
  }
  if (query.partition) {
    // The partition itself or one below it: in byte order, the texts that begin with P + "/" are
    // exactly those from P + "/" up to, not including, P + "0" ("0" follows "/"). Nothing of the
    // given text acts as a pattern, and case counts.
    out.sql += " AND (partition = ? OR (partition >= ? AND partition < ?))";
    // For "Acts" the range runs from "Acts/" up to "Acts0": "Acts/One" is in it, while "Acts-old"
    // sorts before it and "Acts2" after it.
    out.values.emplace_back(*query.partition);
    out.values.emplace_back(*query.partition + "/");
    out.values.emplace_back(*query.partition + "0");
  }
  return out;
}

// `index` is left at the next free parameter: starting at 1 with three values it ends at 4, where
// the caller binds the limit.
void bind_all(Statement& statement, const std::vector<Bound>& values, int& index) {
  for (const Bound& value : values) {
    std::visit([&](const auto& v) { statement.bind(index++, v); }, value);
  }
}

// The number of rows the filtered statement selects.
DbResult<std::int64_t> count_rows(Database& db, const Filtered& filter) {
  // The values are not part of the text, so queries with the same filters and the same number of
  // templates share one cached statement.
  auto count = db.prepare("SELECT count(*) FROM (" + filter.sql + ")");
  if (!count) return std::unexpected(std::move(count.error()));
  int index = 1;
  bind_all(*count, filter.values, index);
  auto counted = count->step();
  if (!counted) return std::unexpected(std::move(counted.error()));
  return *counted ? count->integer(0) : 0;
}

}  // namespace

EntityQuery read_entity_query(const json::Value& query) {
  EntityQuery read;
  if (const json::Value* templates = member(query, "templates");
      templates != nullptr && templates->is_array()) {
    std::unordered_set<std::string> seen;
    for (const json::Value& id : *templates) {
      if (!id.is_string()) continue;
      const auto& text = id.get_ref<const std::string&>();
      // Repeated ids are dropped in order of first appearance: ["a", "b", "a"] gives a, b. If no
      // string is left, the list stays empty and templates are not filtered.
      if (seen.insert(text).second) read.templates.push_back(text);
    }
  }
  read.updated_since = json_integer(member(query, "updatedSince"));
  if (const std::string* partition = text_member(query, "partition")) read.partition = *partition;
  if (const json::Value* anchor = member(query, "anchor")) {
    const std::string* graph = text_member(*anchor, "graph");
    const std::string* node = text_member(*anchor, "node");
    // An anchor needs both parts; with one missing the whole filter is left out.
    if (graph != nullptr && node != nullptr) read.anchor = EntityQuery::Anchor{*graph, *node};
  }
  if (auto limit = json_integer(member(query, "limit"))) {
    read.limit = clamp_limit(*limit, 1, kListingMaxLimit);
  }
  read.offset = cursor_offset(member(query, "cursor"));
  if (const json::Value* keys = member(query, "summaryKeys"); keys && keys->is_object()) {
    read.summary_keys = *keys;
  }
  return read;
}

bool is_avatar_data_url(std::string_view text) {
  if (text.size() < kAvatarMin || text.size() > kAvatarMax) return false;
  std::string_view data;
  for (std::string_view prefix : {"data:image/png;base64,", "data:image/jpeg;base64,"}) {
    // Text with neither prefix leaves `data` empty and is refused below, as is a prefix with
    // nothing after it.
    if (text.starts_with(prefix)) data = text.substr(prefix.size());
  }
  // At most two "=" are taken off the end, so a third one stays and fails the character check.
  for (int padding = 0; padding < 2 && data.ends_with('='); ++padding) data.remove_suffix(1);
  if (data.empty()) return false;
  for (char c : data) {
    if (!is_base64_char(c)) return false;
  }
  return true;
}

json::Value entity_listing(EntityRow row, const json::Value& summary_keys) {
  json::Value item = json::Value::object();
  item["id"] = std::move(row.id);
  item["displayName"] = std::move(row.display_name);
  item["partition"] = std::move(row.partition);
  item["revision"] = std::move(row.revision);
  item["updatedAt"] = row.updated_at;
  if (row.technical_name) item["technicalName"] = std::move(*row.technical_name);
  // The lookup has to come before the next statement moves template_id away.
  const json::Value* keys = member(summary_keys, row.template_id);
  item["template"] = std::move(row.template_id);

  if (keys == nullptr || !keys->is_object()) return item;
  // Only the members the summary reads are built; the others are checked and passed over.
  auto properties = json::parse_strict_members(row.properties, summary_names(*keys));
  // Properties that do not parse to an object cost the item its summary, not its place in the
  // listing.
  if (!properties || !properties->is_object()) return item;
  add_summary(*keys, *properties, item);
  return item;
}

DbResult<Page> list_entities(Database& db, const EntityQuery& query) {
  const Filtered filter = filtered(query);
  Page page;

  DbResult<std::int64_t> total = count_rows(db, filter);
  if (!total) return std::unexpected(std::move(total.error()));

  // The fixed order by id is what lets an offset continue where the previous page stopped.
  auto rows = db.prepare(filter.sql + " ORDER BY id LIMIT ? OFFSET ?");
  if (!rows) return std::unexpected(std::move(rows.error()));
  int index = 1;
  bind_all(*rows, filter.values, index);
  rows->bind(index, query.limit);
  rows->bind(index + 1, query.offset);
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // The fields are filled by position, so they depend on the column order in filtered(). The
    // last one is a view into the current row, so the item must be finished before the next step.
    EntityRow entity{rows->text(0), rows->text(1),    rows->text(2),          rows->text(3),
                     rows->text(4), rows->integer(5), rows->optional_text(6), rows->text_view(7)};
    page.items.push_back(entity_listing(std::move(entity), query.summary_keys));
  }

  const auto shown = static_cast<std::int64_t>(page.items.size());
  // Subtracting avoids the overflow that offset + shown could meet with a huge offset. With a
  // total of 250, offset 100 and 100 shown, 100 < 150 gives a cursor; at offset 200 with 50 shown,
  // 50 < 50 gives none.
  if (query.offset < *total && shown < *total - query.offset) {
    page.cursor = next_cursor(query.offset, shown);
  }
  page.total = *total;
  return page;
}

}  // namespace storloom::index
