#include "studio/apply.h"

#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "audio/takes.h"
#include "index/index_ops.h"
#include "paths/project_io.h"
#include "paths/units.h"
#include "studio/guards.h"
#include "studio/project_files.h"
#include "studio/record.h"

namespace storloom::studio {
namespace {

// One checked write or removal.
struct Change {
  const json::Value* entry;
  std::filesystem::path target;
  Guard guard;
};

const std::string& path_of(const json::Value& entry) {
  return entry.at("path").get_ref<const std::string&>();
}

// The `oid` of an agreement: none when left out or null.
std::optional<std::string_view> oid_of(const json::Value& agreement) {
  auto it = agreement.find("oid");
  if (it == agreement.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

CommandError take_without_oid(std::string_view path) {
  json::Value issue{{"message", "a take is agreed by its hash"}, {"path", std::string(path)}};
  return CommandError(ErrorKind::kInvalid,
                      "StorLoom could not keep track of one of those takes, so nothing was "
                      "changed.")
      .with_detail("issues", json::Value::array({std::move(issue)}));
}

// Steps that only check: the path rule and resolution of every write and removal, the oid forms,
// the agreements' and forgets' paths, repeats, and the JSON of every text.
std::expected<std::pair<std::vector<Change>, std::vector<Change>>, CommandError> check_request(
    const std::filesystem::path& root, const ApplyRequest& request,
    std::vector<const json::Value*>& file_agreements,
    std::vector<const json::Value*>& take_agreements, std::vector<std::string_view>& file_forgets,
    std::vector<std::string_view>& take_forgets) {
  for (const json::Value& agreement : request.agree) {
    (audio::takes::is_take_path(path_of(agreement)) ? take_agreements : file_agreements)
        .push_back(&agreement);
  }
  for (const std::string& path : request.forget) {
    (audio::takes::is_take_path(path) ? take_forgets : file_forgets).push_back(path);
  }
  for (const json::Value* take : take_agreements) {
    const std::optional<std::string_view> oid = oid_of(*take);
    if (!oid) return std::unexpected(take_without_oid(path_of(*take)));
    if (auto checked = check_oid(path_of(*take), oid); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  std::vector<Change> writes;
  std::vector<Change> removals;
  for (const auto* list : {&request.write, &request.remove}) {
    auto& changes = list == &request.write ? writes : removals;
    for (const json::Value& entry : *list) {
      auto target = check_project_file(root, path_of(entry));
      if (!target) return std::unexpected(std::move(target.error()));
      changes.push_back({&entry, std::move(*target), guard_of(entry)});
    }
  }
  for (const auto* changes : {&writes, &removals}) {
    for (const Change& change : *changes) {
      if (auto checked = check_oid(path_of(*change.entry), change.guard); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
  }
  for (const json::Value* agreement : file_agreements) {
    const std::string& path = path_of(*agreement);
    if (!is_project_file(path)) return std::unexpected(refuse_non_project_file(path));
    if (auto checked = check_oid(path, oid_of(*agreement)); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  for (std::string_view path : file_forgets) {
    if (!is_project_file(path)) return std::unexpected(refuse_non_project_file(path));
  }
  std::set<std::string_view> named;
  for (const auto* changes : {&writes, &removals}) {
    for (const Change& change : *changes) {
      if (!named.insert(path_of(*change.entry)).second) {
        return std::unexpected(named_twice(path_of(*change.entry)));
      }
    }
  }
  for (const Change& write : writes) {
    const auto& text = write.entry->at("text").get_ref<const std::string&>();
    if (auto json = require_json_text(path_of(*write.entry), text); !json) {
      return std::unexpected(std::move(json.error()));
    }
  }
  return std::pair{std::move(writes), std::move(removals)};
}

}  // namespace

std::expected<Applied, CommandError> apply_changes(const std::filesystem::path& root,
                                                   index::ProjectIndex& index,
                                                   const ApplyRequest& request) {
  std::vector<const json::Value*> file_agreements;
  std::vector<const json::Value*> take_agreements;
  std::vector<std::string_view> file_forgets;
  std::vector<std::string_view> take_forgets;
  auto checked =
      check_request(root, request, file_agreements, take_agreements, file_forgets, take_forgets);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto& [writes, removals] = *checked;

  auto read = read_record(root);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    return std::unexpected(CommandError::unsupported(
        "studio",
        "This project is kept only on this computer, so there is nothing to bring in from a "
        "studio."));
  }
  Record record = std::move(**read);

  // Nothing on disk has changed before this point.
  std::size_t written = 0;
  std::size_t removed = 0;
  std::set<std::string_view> skipped_paths;
  json::Value skipped = json::Value::array();
  std::vector<std::string> written_paths;
  std::vector<std::string> removed_paths;
  for (const Change& write : writes) {
    const std::string& path = path_of(*write.entry);
    auto matches = still_matches(write.target, write.guard);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) {
      skipped_paths.insert(path);
      skipped.push_back(path);
      continue;
    }
    // The rising-time rewrite: a save holding the file's old revision token is refused after it.
    const auto& text = write.entry->at("text").get_ref<const std::string&>();
    if (auto done = paths::write_project_file(root, write.target, text, true); !done) {
      return std::unexpected(std::move(done.error()));
    }
    ++written;
    written_paths.push_back(path);
  }
  for (const Change& removal : removals) {
    const std::string& path = path_of(*removal.entry);
    auto matches = still_matches(removal.target, removal.guard);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) {
      skipped_paths.insert(path);
      skipped.push_back(path);
      continue;
    }
    auto gone = paths::remove_in_project(root, path);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) ++removed;
    remove_empty_parents(root, path);
    removed_paths.push_back(path);
  }

  for (const std::string& path : written_paths) {
    if (auto done = index::ingest::update_file(index, root, path); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  for (const std::string& path : removed_paths) {
    if (auto done = index::ingest::forget_file(index, path); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  for (const json::Value* agreement : file_agreements) {
    const std::string& path = path_of(*agreement);
    if (skipped_paths.contains(path)) continue;
    const std::string& revision = agreement->at("revision").get_ref<const std::string&>();
    if (const std::optional<std::string_view> oid = oid_of(*agreement)) {
      record.files[path] = Agreed{revision, std::string(*oid)};
      continue;
    }
    auto current = current_oid_at(root, path);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) {
      record.files[path] = Agreed{revision, std::move(**current)};
    } else {
      record.files.erase(path);
    }
  }
  for (std::string_view path : file_forgets) {
    if (!skipped_paths.contains(path)) record.files.erase(std::string(path));
  }
  for (const json::Value* take : take_agreements) {
    record.takes[path_of(*take)] = std::string(*oid_of(*take));
  }
  for (std::string_view path : take_forgets) record.takes.erase(std::string(path));

  if (auto done = write_record(root, record); !done) {
    return std::unexpected(std::move(done.error()));
  }

  std::vector<std::string> changed = written_paths;
  changed.insert(changed.end(), removed_paths.begin(), removed_paths.end());
  return Applied{
      json::Value{{"removed", removed}, {"skipped", std::move(skipped)}, {"written", written}},
      paths::units_for_paths(changed), written + removed > 0};
}

}  // namespace storloom::studio
