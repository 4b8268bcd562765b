/*
 * Turns the folder's agreement with its studio into text and back, and carries that text to and
 * from disk. read_record passes the file's bytes to parse_record, which gives a complete record or
 * none; write_record stores what render_record produces and so replaces the earlier agreement as a
 * whole. record_value builds the same data as a json::Value for use in memory and touches no file.
 */
#include "studio/record.h"

#include <system_error>
#include <utility>

#include "fs/atomic_file.h"
#include "fs/regular_file.h"
#include "json/ordered_writer.h"
#include "paths/project_root.h"

namespace storloom::studio {
namespace {

// Used when the file could be read but parse_record refused its text; I/O failures carry their own
// error.
constexpr const char* kUnreadableRecord =
    "StorLoom could not read what this folder last agreed with your studio. Open the project "
    "again from the studio to bring it back in step.";

// The pointer leads into `object`, so it is good only while that value lives unchanged. Null
// covers a missing member and one of another type alike.
const std::string* string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Appends a member whose key is known to be new: the ordered map's own insert looks every key up
// first, which for a record of thousands of files is quadratic.
void append_member(json::OrderedValue& object, const std::string& key, json::OrderedValue value) {
  // get_ref throws unless the value is already an object, so callers start from
  // OrderedValue::object().
  auto& members = object.get_ref<json::OrderedValue::object_t&>();
  // The qualified call reaches the vector beneath the ordered map and skips its key check. A key
  // appended twice would be written twice, and the strict reader would then refuse the file.
  members.json::OrderedValue::object_t::Container::emplace_back(key, std::move(value));
}

}  // namespace

std::string render_record(const Record& record) {
  json::OrderedValue files = json::OrderedValue::object();
  // The map's keys are unique, as append_member requires, and sorted, which keeps the text the
  // same for equal records.
  for (const auto& [path, agreed] : record.files) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["revision"] = agreed.revision;
    entry["oid"] = agreed.oid;
    append_member(files, path, std::move(entry));
  }
  json::OrderedValue value = json::OrderedValue::object();
  value["server"] = record.server;
  value["projectId"] = record.project_id;
  value["files"] = std::move(files);
  // parse_record reads a missing `takes` as an empty map, so leaving it out loses nothing.
  if (!record.takes.empty()) {
    json::OrderedValue takes = json::OrderedValue::object();
    for (const auto& [path, oid] : record.takes) append_member(takes, path, oid);
    value["takes"] = std::move(takes);
  }
  return json::to_ordered_text(value) + "\n";
}

// All or nothing: one bad entry refuses the whole text, so a caller never gets a record with some
// agreements silently dropped.
std::optional<Record> parse_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string* server = string_member(*parsed, "server");
  const std::string* project_id = string_member(*parsed, "projectId");
  if (server == nullptr || project_id == nullptr) return std::nullopt;
  Record record{*server, *project_id, {}, {}};
  // A missing member is accepted, one of the wrong type is not: with server and projectId present,
  // no "files" gives an empty map, while "files": [] gives none.
  if (auto files = parsed->find("files"); files != parsed->end()) {
    if (!files->is_object()) return std::nullopt;
    for (const auto& [path, value] : files->items()) {
      if (!value.is_object()) return std::nullopt;
      const std::string* revision = string_member(value, "revision");
      const std::string* oid = string_member(value, "oid");
      if (revision == nullptr || oid == nullptr) return std::nullopt;
      record.files.emplace(path, Agreed{*revision, *oid});
    }
  }
  if (auto takes = parsed->find("takes"); takes != parsed->end()) {
    if (!takes->is_object()) return std::nullopt;
    for (const auto& [path, value] : takes->items()) {
      if (!value.is_string()) return std::nullopt;
      record.takes.emplace(path, value.get<std::string>());
    }
  }
  return record;
}

json::Value record_value(const Record& record) {
  json::Value files = json::Value::object();
  for (const auto& [path, agreed] : record.files) {
    // A braced list of pairs that start with a string becomes a JSON object, not an array.
    files[path] = json::Value{{"oid", agreed.oid}, {"revision", agreed.revision}};
  }
  json::Value value{
      {"files", std::move(files)}, {"projectId", record.project_id}, {"server", record.server}};
  if (!record.takes.empty()) value["takes"] = json::Value(record.takes);
  return value;
}

std::expected<std::optional<Record>, CommandError> read_record(const std::filesystem::path& root) {
  auto bytes = fs::read_regular(paths::studio_state_path(root));
  if (!bytes) {
    // Tested before other failures, because a folder without the file is an ordinary answer and
    // not an error.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(CommandError::from_io(bytes.error()));
  }
  std::optional<Record> record = parse_record(*bytes);
  // Reported as an error and not as none, which would make a studio project look like a folder
  // that has no studio.
  if (!record) {
    return std::unexpected(CommandError::invalid_without_issues(kUnreadableRecord));
  }
  return record;
}

std::expected<void, CommandError> write_record(const std::filesystem::path& root,
                                               const Record& record) {
  // Beneath the root: a link at `.storloom`, `state` or the file itself is never written through.
  return fs::write_atomic_beneath(root, paths::studio_state_relative(), render_record(record));
}

}  // namespace storloom::studio
