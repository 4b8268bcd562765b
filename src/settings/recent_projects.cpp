/*
 * Keeps the list of recently opened projects in one JSON file, which each operation reads whole
 * and, if needed, writes back whole. Reading is all or nothing: helpers throw BadEntry at the
 * first member that does not fit, and read_recent_projects catches it and answers an empty list.
 * Remembering puts a project at the front, forgetting removes it by path, and refreshing checks
 * each entry against the disk and sorts by opening time. Both text forms are built from the same
 * member list, so they differ only in white space.
 */
#include "settings/recent_projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "fs/atomic_file.h"
#include "fs/canonical_json.h"
#include "fs/clock.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "paths/project_info.h"
#include "paths/project_root.h"
#include "text/utf8.h"

namespace storloom::settings {
namespace {

namespace stdfs = std::filesystem;

// Reading stops at the first entry that does not fit.
struct BadEntry {};

// An unsigned number is tested against the signed limit before the cast: 9223372036854775807
// passes, and one more throws instead of turning negative. Negative whole numbers take the second
// branch, and a fraction such as 1.5 throws.
std::int64_t int64_of(const json::Value& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw BadEntry{};
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw BadEntry{};
}

// Null means the key is absent; a key holding JSON null still gives a pointer, which callers treat
// as they need. The pointer refers into `object` and is valid only while that value lives
// unchanged.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string required_text(const json::Value& object, const char* key) {
  std::optional<std::string> text = json::text_member(object, key);
  if (!text) throw BadEntry{};
  return std::move(*text);
}

// An absent key gives none, but a present value that cannot be read as nullable text throws.
std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  std::optional<std::string> text;
  const json::Value* value = member(object, key);
  if (value != nullptr && !json::read_nullable_text(*value, text)) throw BadEntry{};
  return text;
}

// An absent flag is false, which matches the writer leaving out "unavailable" when it is not set.
// A present value must be a real boolean, so null or 1 throws.
bool flag(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw BadEntry{};
  return value->get<bool>();
}

// Path, name and openedAt must be present; the other members may be missing. The object test comes
// first because the member lookups rely on it.
RecentProject entry_of(const json::Value& object) {
  if (!object.is_object()) throw BadEntry{};
  RecentProject entry;
  entry.path = required_text(object, "path");
  entry.name = required_text(object, "name");
  entry.id = optional_text(object, "id");
  entry.studio = flag(object, "studio");
  const json::Value* opened = member(object, "openedAt");
  if (opened == nullptr) throw BadEntry{};
  entry.opened_at = int64_of(*opened);
  entry.unavailable = flag(object, "unavailable");
  entry.story_type = optional_text(object, "storyType");
  const json::Value* edited = member(object, "editedAt");
  // A null editedAt is taken as unset, whereas a null openedAt above would throw.
  if (edited != nullptr && !edited->is_null()) entry.edited_at = int64_of(*edited);
  return entry;
}

// The members of an entry in the file's order, each as (key, value text).
std::vector<std::pair<const char*, std::string>> members_of(const RecentProject& entry) {
  auto text = [](std::string_view value) {
    std::string out;
    fs::write_json_string(value, out);
    return out;
  };
  // Keys are string literals, so the pointers stay valid after return, and the text builders write
  // them without escaping. A new key must therefore need no JSON escaping.
  std::vector<std::pair<const char*, std::string>> members;
  members.emplace_back("path", text(entry.path));
  members.emplace_back("name", text(entry.name));
  if (entry.id) members.emplace_back("id", text(*entry.id));
  members.emplace_back("studio", entry.studio ? "true" : "false");
  members.emplace_back("openedAt", std::to_string(entry.opened_at));
  // Written only when true, unlike "studio", which is written either way. Absent optional fields
  // are left out rather than written as null.
  if (entry.unavailable) members.emplace_back("unavailable", "true");
  if (entry.story_type) members.emplace_back("storyType", text(*entry.story_type));
  if (entry.edited_at) members.emplace_back("editedAt", std::to_string(*entry.edited_at));
  return members;
}

// The mount folder of a path on a removable volume (/Volumes/X, /mnt/X, /media/U/X,
// /run/media/U/X) that has at least one component beyond it; none otherwise.
std::optional<stdfs::path> removable_mount(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const stdfs::path& part : path.relative_path()) {
    // A trailing slash yields an empty last component. Dropping it keeps "/Volumes/X/" at two
    // parts, the same as "/Volumes/X".
    if (!part.empty()) parts.push_back(part.native());
  }
  // Counts the leading parts that make up the mount folder. For "/media/u/disk/story" that is 3 of
  // 4 parts, so the answer is "/media/u/disk".
  std::size_t mount_parts = 0;
  if (!parts.empty() && (parts[0] == "Volumes" || parts[0] == "mnt")) {
    mount_parts = 2;
  } else if (!parts.empty() && parts[0] == "media") {
    mount_parts = 3;
  } else if (parts.size() >= 2 && parts[0] == "run" && parts[1] == "media") {
    mount_parts = 4;
  }
  // The mount folder itself is not a match: "/Volumes/X" has 2 parts and needs more than 2.
  if (mount_parts == 0 || parts.size() <= mount_parts) return std::nullopt;
  stdfs::path mount = path.root_path();
  for (std::size_t i = 0; i < mount_parts; ++i) mount /= parts[i];
  return mount;
}

bool is_not_found(const stdfs::path& path) {
  struct stat status {};
  // True only when the system says that nothing is there. Other failures, such as denied access,
  // give false, so the caller keeps the entry as unavailable instead of dropping it.
  return ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Whether a refreshed entry stays: its project information, else unavailable, else dropped.
std::optional<RecentProject> refreshed(RecentProject entry) {
  // Readable project information overrides the stored name, id and studio flag and clears an old
  // unavailable mark. The opening time, story type and edit time stay as they were.
  if (auto info = paths::read_project_info(entry.path)) {
    entry.name = info->name;
    entry.id = info->id;
    entry.studio = info->studio;
    entry.unavailable = false;
    return entry;
  }
  const stdfs::path path(entry.path);
  // This has to come before the not-found test: on an unplugged drive the project path is missing
  // too, and the entry would be dropped although the drive may return.
  if (auto mount = removable_mount(path)) {
    std::error_code error;
    if (!stdfs::is_directory(*mount, error)) {
      entry.unavailable = true;
      return entry;
    }
  }
  // The place can be looked at, so a missing manifest means that the project is gone and the entry
  // goes. If the manifest exists but its information could not be read, the entry stays as
  // unavailable.
  if (is_not_found(path / "project.storloom.json") || is_not_found(path)) return std::nullopt;
  entry.unavailable = true;
  return entry;
}

}  // namespace

std::expected<stdfs::path, CommandError> recent_projects_file(const framework::App& app) {
  const auto& data = app.folders().data;
  if (!data) {
    return std::unexpected(CommandError::unavailable(
        "install.recents",
        "StorLoom could not find where this computer keeps application settings."));
  }
  return *data / "recent-projects.json";
}

std::vector<RecentProject> read_recent_projects(const stdfs::path& file) {
  // Anything but a regular file reads as a damaged list, without waiting on it.
  auto text = fs::read_regular(file);
  // No file, a text that is not a JSON array and a single bad entry all give an empty list;
  // entries read before the bad one are discarded as well.
  if (!text) return {};
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<RecentProject> list;
  try {
    for (const json::Value& object : *parsed) list.push_back(entry_of(object));
  } catch (const BadEntry&) {
    return {};
  }
  return list;
}

std::string recent_projects_text(const std::vector<RecentProject>& list) {
  if (list.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The separator goes in front of each entry, so the first opens without a comma and none
    // trails after the last.
    out += i == 0 ? "\n  {\n" : ",\n  {\n";
    auto members = members_of(list[i]);
    for (std::size_t m = 0; m < members.size(); ++m) {
      out += "    \"";
      out += members[m].first;
      out += "\": ";
      out += members[m].second;
      out += m + 1 < members.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n]";
  return out;
}

std::string recent_projects_compact(const std::vector<RecentProject>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    auto members = members_of(list[i]);
    for (std::size_t m = 0; m < members.size(); ++m) {
      // Commas also go in front here, and neither spaces nor line breaks are added between
      // members.
      if (m > 0) out += ',';
      out += '"';
      out += members[m].first;
      out += "\":";
      out += members[m].second;
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::expected<void, CommandError> write_recent_projects(const stdfs::path& file,
                                                        const std::vector<RecentProject>& list) {
  std::error_code error;
  // Lets the first write succeed when the settings folder does not exist yet; a folder that is
  // already there is not an error.
  stdfs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(CommandError::from_io(error));
  return fs::write_atomic(file, recent_projects_text(list));
}

std::expected<void, CommandError> remember_recent_project(const framework::App& app,
                                                          std::string_view folder) {
  auto file = recent_projects_file(app);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<RecentProject> list = read_recent_projects(*file);
  const std::int64_t now = fs::now_millis();
  const stdfs::path given{std::string(folder)};
  auto info = paths::read_project_info(given);
  // A folder whose project information cannot be read is not added; the list is written back as it
  // was read.
  if (!info) return write_recent_projects(*file, list);

  RecentProject entry;
  auto root = paths::open_root(given);
  // Uses the opened root's path, or the folder as given when the root cannot be opened. The text
  // is made valid UTF-8 because it is stored as JSON, and this stored form is what later
  // comparisons use.
  entry.path = text::utf8_lossy(root ? root->native() : std::string(folder));
  entry.name = info->name;
  entry.id = info->id;
  entry.studio = info->studio;
  entry.opened_at = now;

  // The new entry leads and an older one with exactly the same path is dropped, so reopening a
  // project moves it to the front. The others keep their order.
  std::vector<RecentProject> updated{entry};
  for (RecentProject& old : list) {
    if (old.path != entry.path) updated.push_back(std::move(old));
  }
  return write_recent_projects(*file, updated);
}

std::expected<std::vector<RecentProject>, CommandError> refresh_recent_projects(
    const framework::App& app) {
  auto file = recent_projects_file(app);
  if (!file) return std::unexpected(std::move(file.error()));
  // Kept unchanged so that the result can be compared with it at the end.
  const std::vector<RecentProject> as_read = read_recent_projects(*file);

  std::vector<RecentProject> kept;
  for (const RecentProject& entry : as_read) {
    if (auto stays = refreshed(entry)) kept.push_back(std::move(*stays));
  }
  // Newest first: opening times 10, 30, 20 become 30, 20, 10. Entries with equal times keep their
  // order from the file.
  std::stable_sort(kept.begin(), kept.end(), [](const RecentProject& a, const RecentProject& b) {
    return a.opened_at > b.opened_at;
  });
  std::vector<RecentProject> result;
  for (RecentProject& entry : kept) {
    // Compares with the entry kept just before, so of neighbours with the same path the first,
    // which is the one opened latest, stays.
    if (!result.empty() && result.back().path == entry.path) continue;
    result.push_back(std::move(entry));
  }
  // Writes only when an entry, its details or the order changed, so a refresh that finds nothing
  // new leaves the file alone. If the write fails, the error is returned instead of the refreshed
  // list.
  if (result != as_read) {
    if (auto written = write_recent_projects(*file, result); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return result;
}

std::expected<void, CommandError> forget_recent_project(const framework::App& app,
                                                        std::string_view path) {
  auto file = recent_projects_file(app);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<RecentProject> list = read_recent_projects(*file);
  const std::size_t before = list.size();
  // The match is on the exact stored text; the path is not resolved or normalised first.
  std::erase_if(list, [&](const RecentProject& entry) { return entry.path == path; });
  // An unchanged size means that no entry matched, which counts as success and needs no write.
  if (list.size() == before) return {};
  return write_recent_projects(*file, list);
}

}  // namespace storloom::settings
