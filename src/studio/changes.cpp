/*
 * Compares the project's tracked files with the oids kept in the agreement, and reads files
 * together with their oids. A comparison loads the record first, then takes the current oids
 * either from named files hashed here or from the project scan; both ways end in change_of, which
 * turns an agreed and a current oid into a word or nothing. Reading runs in two passes, path
 * checks first and contents second. Both stop at the first error and return no partial answer.
 */
#include "studio/changes.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "crypto/sha256.h"
#include "fs/regular_file.h"
#include "index/ingest.h"
#include "paths/safe_path.h"
#include "studio/project_files.h"
#include "studio/record.h"
#include "text/utf8.h"
#include "versions/scan.h"

namespace storloom::studio {
namespace {

// The file's bytes, or none when nothing is there.
std::expected<std::optional<std::string>, CommandError> read_if_there(
    const std::filesystem::path& file) {
  auto bytes = fs::read_regular(file);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only "not found" counts as absence. Another failure, such as a denied read, must stay an
  // error, or a file that still exists would be reported as "removed".
  if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(CommandError::from_io(bytes.error()));
}

// The change of one tracked path between its agreement (if any) and its current oid (if any).
const char* change_of(const Record& record, const std::string& path,
                      const std::optional<std::string>& oid) {
  auto agreed = record.files.find(path);
  // Null means nothing to report. With A agreed, no file gives "removed", A gives null and B gives
  // "changed"; without an agreement a file gives "added", and no file gives null.
  if (!oid) return agreed == record.files.end() ? nullptr : "removed";
  if (agreed == record.files.end()) return "added";
  return agreed->second.oid == *oid ? nullptr : "changed";
}

json::Value change_entry(const std::string& path, const char* change) {
  return json::Value{{"change", change}, {"path", path}};
}

}  // namespace

std::expected<json::Value, CommandError> local_changes(
    const std::filesystem::path& root, const std::optional<std::vector<std::string>>& paths) {
  auto record = read_record(root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return json::Value(nullptr);

  json::Value changes = json::Value::array();
  if (paths) {
    std::vector<std::string> sorted = *paths;
    std::ranges::sort(sorted);
    // std::unique drops only neighbouring equals, so the sort has to come first. The same sort
    // gives the answer its order.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (const std::string& path : sorted) {
      // A path outside the rules is passed over in silence here, while read_files refuses the
      // whole request for one.
      if (!is_project_file(path) || !index::ingest::is_tracked_file(path)) continue;
      auto file = paths::resolve_in_project(root, path);
      if (!file) return std::unexpected(std::move(file.error()));
      auto bytes = read_if_there(*file);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Stays empty only when no file is there. A file of zero bytes still gets hashed, so it can
      // be "added" or "changed" but not "removed".
      std::optional<std::string> oid;
      if (*bytes) {
        auto hashed = crypto::sha256_hex(**bytes);
        if (!hashed) return std::unexpected(std::move(hashed.error()));
        oid = std::move(*hashed);
      }
      if (const char* change = change_of(**record, path, oid)) {
        changes.push_back(change_entry(path, change));
      }
    }
    return json::Value{{"changes", std::move(changes)}};
  }

  auto scanned = versions::scan_project(root);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Both lists come in path-byte order; merged, they stay in it.
  std::vector<std::pair<std::string, const char*>> found;
  for (const auto& [path, oid] : *scanned) {
    if (!index::ingest::is_tracked_file(path)) continue;
    if (const char* change = change_of(**record, path, oid)) found.emplace_back(path, change);
  }
  // The loop above sees only files that exist, so agreed paths missing from the scan need this
  // second pass. The two passes cannot name the same path.
  for (const auto& [path, agreed] : (*record)->files) {
    if (index::ingest::is_tracked_file(path) && !scanned->contains(path)) {
      found.emplace_back(path, "removed");
    }
  }
  // Needed because the removed paths were appended after the others: a scan with new files a and c
  // and an agreement on b gives a, c, b before the sort. Only the path is compared, not the
  // pointers to the words.
  std::ranges::stable_sort(found, {}, &std::pair<std::string, const char*>::first);
  for (const auto& [path, change] : found) changes.push_back(change_entry(path, change));
  return json::Value{{"changes", std::move(changes)}};
}

std::expected<json::Value, CommandError> read_files(const std::filesystem::path& root,
                                                    const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> targets;
  targets.reserve(paths.size());
  for (const std::string& path : paths) {
    auto target = check_project_file(root, path);
    if (!target) return std::unexpected(std::move(target.error()));
    targets.push_back(std::move(*target));
  }
  json::Value files = json::Value::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // targets[i] belongs to paths[i]; the first pass either filled every slot or returned.
    auto bytes = read_if_there(targets[i]);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      files.push_back(json::Value{{"oid", nullptr}, {"path", paths[i]}, {"text", nullptr}});
      continue;
    }
    auto oid = crypto::sha256_hex(**bytes);
    if (!oid) return std::unexpected(std::move(oid.error()));
    if (!text::is_valid_utf8(**bytes)) {
      return std::unexpected(
          CommandError(ErrorKind::kInvalid, "StorLoom could not read " + paths[i] +
                                                " as text. It may have been changed outside "
                                                "StorLoom.")
              .with_detail("issues", json::Value::array({json::Value{{"message", "not UTF-8"},
                                                                     {"path", paths[i]}}})));
    }
    // The oid and the text come from the same read, so they belong together even if the file
    // changes afterwards. The bytes are moved out here, so hashing and the UTF-8 check must come
    // before.
    files.push_back(
        json::Value{{"oid", std::move(*oid)}, {"path", paths[i]}, {"text", std::move(**bytes)}});
  }
  return json::Value{{"files", std::move(files)}};
}

}  // namespace storloom::studio
