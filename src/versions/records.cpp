/*
 * Converts the store's records between structs and JSON text, and derives version ids; no file is
 * touched here. The writers put the members down by hand in a fixed order, while the JSON parsers
 * take them in any order, ignore extra ones, and answer none for the whole text as soon as a
 * needed member is missing or has the wrong type. The scan cache has two readers: a quick one for
 * exactly the form its writer produces, and a general one that decides about everything else. The
 * errors at the end give the store's failures one wording.
 */
#include "versions/records.h"

#include <limits>

#include "crypto/sha256.h"
#include "fs/canonical_json.h"
#include "json/text_out.h"
#include "text/utf8.h"

namespace storloom::versions {
namespace {

using json::Value;

// Writes `"key":[...]` without a comma before it, which the caller adds. A change without an oid
// gets no "oid" member at all: a removed a.json becomes {"path":"a.json"}, which changes_member
// reads back as a change without an oid.
void append_changes(std::string_view key, const std::vector<FileChange>& changes,
                    std::string& out) {
  json::detail::append_quoted(key, out);
  out += ":[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"path\":";
    json::detail::append_quoted(changes[i].path, out);
    if (changes[i].oid) {
      out += ",\"oid\":";
      json::detail::append_quoted(*changes[i].oid, out);
    }
    out += '}';
  }
  out += ']';
}

// The pointer leads into `object` and holds only as long as that value does.
const Value* member(const Value& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A required text member.
std::optional<std::string> required_text(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An optional text member: missing or null is absent (the outer optional holds), another type
// is an error (the outer optional is empty).
std::optional<std::optional<std::string>> optional_text(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->get<std::string>());
}

// `at`: a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> time_member(const Value& object) {
  const Value* value = member(object, "at");
  if (value == nullptr) return std::nullopt;
  // Must come before the signed test, which unsigned numbers pass as well: 9223372036854775808 is
  // one above the signed maximum and would come out negative there.
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Numbers written with a fraction end here too, so 5.0 is refused where 5 is accepted.
  return std::nullopt;
}

// One bad item refuses the whole list, so a caller never acts on part of a change set. An empty
// array is a valid list, and a path named twice is not noticed here.
std::optional<std::vector<FileChange>> changes_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<FileChange> changes;
  changes.reserve(value->size());
  for (const Value& item : *value) {
    if (!item.is_object()) return std::nullopt;
    auto path = required_text(item, "path");
    auto oid = optional_text(item, "oid");
    if (!path || !oid) return std::nullopt;
    changes.push_back({std::move(*path), std::move(*oid)});
  }
  return changes;
}

// Valid JSON that is not an object, such as [] or 5, is refused as well, so the callers can look
// up members at once.
std::optional<Value> parse_object(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// The text carries no line end. "parent" is left out when there is none, while "by" is written
// even when null, because parse_entry insists on that member being there.
std::string entry_line(const Entry& entry) {
  std::string out = "{\"id\":";
  json::detail::append_quoted(entry.id, out);
  if (entry.parent) {
    out += ",\"parent\":";
    json::detail::append_quoted(*entry.parent, out);
  }
  out += ",\"at\":";
  out += std::to_string(entry.at);
  out += ",\"by\":";
  out += json::value_to_string(entry.by);
  out += ",\"description\":";
  json::detail::append_quoted(entry.description, out);
  out += ',';
  append_changes("changed", entry.changed, out);
  out += '}';
  return out;
}

std::string before_restore_line(const BeforeRestore& record) {
  std::string out = "{\"at\":";
  out += std::to_string(record.at);
  out += ",\"from\":";
  json::detail::append_quoted(record.from, out);
  out += ',';
  append_changes("files", record.files, out);
  out += '}';
  return out;
}

std::optional<Entry> parse_entry(std::string_view line) {
  auto object = parse_object(line);
  if (!object) return std::nullopt;
  auto id = required_text(*object, "id");
  auto parent = optional_text(*object, "parent");
  auto at = time_member(*object);
  const Value* by = member(*object, "by");
  auto description = required_text(*object, "description");
  auto changed = changes_member(*object, "changed");
  if (!id || !parent || !at || by == nullptr || !description || !changed) return std::nullopt;
  // `*parent` strips only the outer optional, the one that reports a wrong type; the inner one may
  // still be empty, for an entry without a parent. `by` is copied because it points into `object`,
  // which ends with this call.
  return Entry{std::move(*id),          std::move(*parent), *at, *by,
               std::move(*description), std::move(*changed)};
}

std::optional<BeforeRestore> parse_before_restore(std::string_view line) {
  auto object = parse_object(line);
  if (!object) return std::nullopt;
  auto at = time_member(*object);
  auto from = required_text(*object, "from");
  auto files = changes_member(*object, "files");
  if (!at || !from || !files) return std::nullopt;
  return BeforeRestore{*at, std::move(*from), std::move(*files)};
}

// The map's rising byte order, the member order and the lack of white space are what
// CompactCacheReader expects. Change one of them here alone and the text is still read, but
// through the slower general reader.
std::string scan_cache_text(const std::map<std::string, Seen>& cache) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, seen] : cache) {
    if (!first) out += ',';
    first = false;
    json::detail::append_quoted(path, out);
    out += ":{\"revision\":";
    json::detail::append_quoted(seen.revision, out);
    out += ",\"oid\":";
    json::detail::append_quoted(seen.oid, out);
    out += '}';
  }
  out += '}';
  return out;
}

namespace {

// The scan cache in exactly the form scan_cache_text writes it: no white space, each entry's
// members "revision" then "oid", strings without escapes, paths in strictly rising byte order.
// Reads such a text without building JSON values; for any other text it answers none without
// deciding anything, and the text is then the general reader's.
class CompactCacheReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader. The map that read() returns
  // owns its strings and does not depend on the text.
  explicit CompactCacheReader(std::string_view text) : text_(text) {}

  std::optional<std::map<std::string, Seen>> read() {
    std::map<std::string, Seen> cache;
    if (!take("{")) return std::nullopt;
    if (take("}")) return at_end() ? std::optional(std::move(cache)) : std::nullopt;
    std::optional<std::string_view> previous;
    for (;;) {
      auto path = string();
      // Rising order also leaves out a path named twice, which the general reader refuses.
      if (!path || (previous && !(*previous < *path)) || !take(":{\"revision\":")) {
        return std::nullopt;
      }
      auto revision = string();
      if (!revision || !take(",\"oid\":")) return std::nullopt;
      auto oid = string();
      if (!oid || !take("}")) return std::nullopt;
      // Paths arrive in rising order, so the end is the right place for each one and no search
      // through the map is needed.
      cache.emplace_hint(cache.end(), std::string(*path),
                         Seen{std::string(*revision), std::string(*oid)});
      previous = path;
      // After a comma the loop demands another path, so a comma before the closing brace is
      // refused. After the closing brace nothing may follow, not even a line end.
      if (take(",")) continue;
      if (take("}") && at_end()) return cache;
      return std::nullopt;
    }
  }

 private:
  // Moves on only when the whole of `expected` matches; otherwise the position stays put, which
  // lets read() try one alternative after another.
  bool take(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

  // The bytes between the quotes of a string without escapes or control characters, when they
  // are well-formed UTF-8.
  std::optional<std::string_view> string() {
    if (!take("\"")) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      // The length uses the position of the closing quote, and the increment then steps over it.
      // For "ab" at the start of the text, start is 1 and the quote is at 3, so the view has 2
      // bytes and at_ becomes 4.
      if (byte == '"') return text_.substr(start, at_++ - start);
      // An escape would need decoding, which a view into the text cannot hold, so one backslash
      // anywhere hands the entire text to the general reader.
      if (byte == '\\' || byte < 0x20) return std::nullopt;
      if (byte < 0x80) {
        ++at_;
        continue;
      }
      const std::size_t length = text::utf8_sequence(text_, at_);
      if (length == 0) return std::nullopt;
      at_ += length;
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  // Must not pass text_.size(), because substr throws beyond it; exactly at the end it gives an
  // empty view, which matches no token.
  std::size_t at_ = 0;
};

}  // namespace

// None from the quick reader does not mean a damaged cache, only another form: a path with an
// escaped quote is read by the second call. Whatever the quick reader accepts must give the same
// map as the general one, since its answer is not checked again.
std::optional<std::map<std::string, Seen>> parse_scan_cache(std::string_view text) {
  if (auto compact = CompactCacheReader(text).read()) return compact;
  return parse_scan_cache_json(text);
}

std::optional<std::map<std::string, Seen>> parse_scan_cache_json(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  std::map<std::string, Seen> cache;
  for (const auto& [path, value] : object->items()) {
    if (!value.is_object()) return std::nullopt;
    auto revision = required_text(value, "revision");
    auto oid = required_text(value, "oid");
    // One incomplete entry drops the whole cache, not just that path.
    if (!revision || !oid) return std::nullopt;
    cache.emplace(path, Seen{std::move(*revision), std::move(*oid)});
  }
  return cache;
}

// Hashes the members in a fixed layout, so a different order or separator gives the same publish
// another id. With no parent, time 5, description First, a.json stored as o1 and b.json removed,
// the text is an empty line, 5, the pretty text of `by`, First, "a.json o1" and "b.json -", each
// ended by a line feed. The order of `changed` counts too: the same files listed differently hash
// differently.
std::expected<std::string, CommandError> version_id(const std::optional<std::string>& parent,
                                                    std::int64_t at, const json::Value& by,
                                                    std::string_view description,
                                                    const std::vector<FileChange>& changed) {
  std::string preimage = parent.value_or("");
  preimage += '\n';
  preimage += std::to_string(at);
  preimage += '\n';
  preimage += fs::to_pretty_json(by);
  preimage += '\n';
  preimage += description;
  preimage += '\n';
  for (const FileChange& change : changed) {
    preimage += change.path;
    preimage += ' ';
    preimage += change.oid.value_or("-");
    preimage += '\n';
  }
  return crypto::sha256_hex(preimage);
}

CommandError unreadable_versions_error() {
  return CommandError::invalid_without_issues(
      "StorLoom could not read this project's saved versions. The file that "
      "lists them may have been edited or damaged.");
}

// Reaches the window not only for the version it asked about but also for an unknown `after` in
// history and for a parent the journal does not list.
CommandError unknown_version_error() {
  return CommandError(ErrorKind::kNotFound,
                      "StorLoom has no saved version by that name in this project.")
      .with_detail("subject", Value{{"description", "a version"}, {"kind", "other"}});
}

// Not-found, for a saved copy that is gone; damaged_object_error answers "invalid" for one that is
// there but altered. Keeping the two kinds apart lets a caller tell them from each other without
// reading the message.
CommandError missing_object_error() {
  return CommandError(ErrorKind::kNotFound,
                      "StorLoom could not find part of that version. Some of this project's saved "
                      "versions may have been moved or deleted.")
      .with_detail("subject", Value{{"description", "a published file"}, {"kind", "other"}});
}

CommandError damaged_object_error() {
  return CommandError::invalid_without_issues(
      "StorLoom could not use part of that version: its saved copy has been "
      "damaged since it was made.");
}

}  // namespace storloom::versions
