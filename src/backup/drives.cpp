/*
 * Finds cloud-drive folders on disk, reads and writes a project's own backup choice, and picks the
 * folder inside a drive that a project is copied into. Folder names are listed first and then
 * parsed into drives, while saved provider ids become enum values through one shared table. The
 * project's choice is looked at before the install's default when a destination is resolved.
 * Markers inside candidate folders tell this project's folder from another's. The functions at the
 * end turn the open project into its root or into a refusal.
 */
#include "backup/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/canonical_json.h"
#include "fs/file_ops.h"
#include "fs/folders.h"
#include "fs/regular_file.h"
#include "paths/new_project.h"
#include "paths/project_key.h"
#include "state/app_state.h"
#include "text/utf8.h"

namespace storloom::backup {
namespace {

namespace stdfs = std::filesystem;

struct ProviderInfo {
  std::string_view id;
  std::string_view name;
};
// Indexed by the numeric value of Provider, and parse_provider casts an index back to the enum.
// The rows must therefore stay in the enum's order, and a new provider needs its row at the
// matching place.
constexpr std::array<ProviderInfo, 4> kProviders = {{{"proton-drive", "Proton Drive"},
                                                     {"google-drive", "Google Drive"},
                                                     {"dropbox", "Dropbox"},
                                                     {"onedrive", "OneDrive"}}};

using fs::is_folder;

// Accepts two shapes: an array of exactly two strings, bookmark first, or an object with both text
// members. A wrong type or a missing part gives none, never a half-filled setting.
std::optional<FolderSetting> read_folder_setting(const json::Value& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return FolderSetting{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  auto bookmark = json::text_member(value, "bookmark");
  auto name = json::text_member(value, "name");
  if (!bookmark || !name) return std::nullopt;
  return FolderSetting{std::move(*bookmark), std::move(*name)};
}

// "Dropbox" or "OneDrive", alone or with "-account".
std::optional<Drive> plain_drive(const stdfs::path& folder, std::string_view name,
                                 std::string_view prefix, Provider provider) {
  // With the prefix "Dropbox", the name "Dropbox-Work" gives the account "Work", "Dropbox" and
  // "Dropbox-" give a drive without an account, and "DropboxOld" is refused because the character
  // after the prefix is not a dash.
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  Drive drive{provider, folder / std::string(name), std::nullopt};
  if (rest.empty()) return drive;
  if (rest.front() != '-') return std::nullopt;
  if (rest.size() > 1) drive.account = std::string(rest.substr(1));
  return drive;
}

}  // namespace

std::string_view provider_id(Provider provider) {
  return kProviders[static_cast<std::size_t>(provider)].id;
}

std::string_view display_name(Provider provider) {
  return kProviders[static_cast<std::size_t>(provider)].name;
}

std::optional<Provider> parse_provider(std::string_view id) {
  for (std::size_t i = 0; i < kProviders.size(); ++i) {
    if (kProviders[i].id == id) return static_cast<Provider>(i);
  }
  return std::nullopt;
}

// A provider id the table does not know gives no destination. The root is passed on as it stands,
// without a look at the disk.
std::optional<Destination> destination_from_setting(const settings::BackupSetting& setting) {
  auto provider = parse_provider(setting.provider);
  if (!provider) return std::nullopt;
  return Destination{*provider, setting.root};
}

std::vector<std::string> list_dir_names(const stdfs::path& folder) {
  std::vector<std::string> names;
  fs::OpenDir dir(opendir(folder.c_str()));
  if (!dir) return names;
  // readdir returns null both at the end and on an error, so a listing that breaks off yields the
  // names read so far.
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !text::is_valid_utf8(name)) continue;
    struct stat status {};
    // The flag 0 makes fstatat follow links, so a link to a folder is listed and a dangling link
    // is skipped. Looking up relative to the open directory keeps the check on the folder being
    // listed.
    if (fstatat(dirfd(dir.get()), entry->d_name, &status, 0) != 0) continue;
    if (S_ISDIR(status.st_mode)) names.emplace_back(name);
  }
  return names;
}

std::optional<Drive> parse_cloud_storage_name(const stdfs::path& folder, std::string_view name) {
  // Names such as "Dropbox (Old)" are turned away before any provider is tried.
  if (name.find(" (") != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kProton = "ProtonDrive";
  constexpr std::string_view kGoogle = "GoogleDrive-";
  if (name.size() > 10 && name.starts_with(kProton)) {
    // "ProtonDrive-a@b-folder" loses the prefix, then the dash, then "-folder", which leaves "a@b"
    // as the account. The rest counts as an account only when it holds an "@" that is not its
    // first character; otherwise the drive is still returned, without an account.
    std::string_view rest = name.substr(kProton.size());
    if (rest.starts_with('-')) rest.remove_prefix(1);
    constexpr std::string_view kFolderEnd = "-folder";
    if (rest.size() > 6 && rest.ends_with(kFolderEnd)) rest.remove_suffix(kFolderEnd.size());
    Drive drive{Provider::kProtonDrive, folder / std::string(name), std::nullopt};
    if (rest.find('@') != std::string_view::npos && !rest.starts_with('@')) {
      drive.account = std::string(rest);
    }
    return drive;
  }
  // The dash is part of this prefix, so "GoogleDrive" alone matches nothing, while "GoogleDrive-"
  // gives a drive without an account.
  if (name.size() >= kGoogle.size() && name.starts_with(kGoogle)) {
    Drive drive{Provider::kGoogleDrive, folder / std::string(name), std::nullopt};
    if (name.size() > kGoogle.size()) drive.account = std::string(name.substr(kGoogle.size()));
    return drive;
  }
  if (auto drive = plain_drive(folder, name, "Dropbox", Provider::kDropbox)) return drive;
  return plain_drive(folder, name, "OneDrive", Provider::kOneDrive);
}

std::vector<Drive> find_drives() {
  std::vector<Drive> drives;
  const char* home_text = std::getenv("HOME");
  if (home_text == nullptr || *home_text == '\0') return drives;
  const stdfs::path home(home_text);
  const stdfs::path cloud = home / "Library" / "CloudStorage";
  for (const std::string& name : list_dir_names(cloud)) {
    if (auto drive = parse_cloud_storage_name(cloud, name)) drives.push_back(std::move(*drive));
  }
  for (auto [name, provider] :
       {std::pair{"Dropbox", Provider::kDropbox}, std::pair{"OneDrive", Provider::kOneDrive}}) {
    // The folder directly below HOME is a fallback only. One drive of the same provider found in
    // CloudStorage, whatever its account, keeps it out.
    bool found =
        std::ranges::any_of(drives, [&](const Drive& d) { return d.provider == provider; });
    if (!found && is_folder(home / name)) drives.push_back({provider, home / name, std::nullopt});
  }
  std::ranges::stable_sort(drives, [](const Drive& a, const Drive& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    // When just one side has an account, the side without comes first. When neither has one, this
    // yields false both ways, so the two count as equal and the stable sort keeps their order.
    if (!a.account || !b.account) return !a.account && b.account;
    return *a.account < *b.account;
  });
  return drives;
}

stdfs::path project_backup_setting_path(const stdfs::path& root) {
  return root / ".storloom" / "state" / "backup.json";
}

ProjectBackupChoice read_project_backup_setting(const stdfs::path& root) {
  ProjectBackupChoice choice;
  auto bytes = fs::read_regular(project_backup_setting_path(root));
  if (!bytes) return choice;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) return choice;
  // The members are tried in a fixed order: a true "off" wins over "folder", and "folder" wins
  // over a drive. An "off" that is false or not a boolean is passed over.
  if (parsed->is_object()) {
    auto off = parsed->find("off");
    if (off != parsed->end() && off->is_boolean() && off->get<bool>()) {
      choice.kind = ProjectBackupChoice::Kind::kOff;
      return choice;
    }
    auto folder = parsed->find("folder");
    // The mere presence of "folder" settles the matter: if its value is malformed the project
    // follows the default, and the drive members are not consulted.
    if (folder != parsed->end()) {
      if (auto setting = read_folder_setting(*folder)) {
        choice.kind = ProjectBackupChoice::Kind::kPhoneFolder;
        choice.folder = std::move(*setting);
      }
      return choice;
    }
  }
  if (auto drive = settings::read_backup(*parsed)) {
    choice.kind = ProjectBackupChoice::Kind::kDrive;
    choice.drive = std::move(*drive);
  }
  return choice;
}

std::expected<void, CommandError> write_project_backup_setting(const stdfs::path& root,
                                                               const ProjectBackupChoice& choice) {
  // Below the project root, never through a link (fs/beneath.h).
  const stdfs::path file = project_backup_setting_path(root).lexically_relative(root);
  json::Value value;
  switch (choice.kind) {
    case ProjectBackupChoice::Kind::kFollowDefault:
    // No file means the default, so following it is a removal. A phone choice passed in takes the
    // same path and is not stored.
    case ProjectBackupChoice::Kind::kPhoneFolder: {
      auto base = fs::open_root_folder(root);
      auto folder = base ? fs::open_folder_beneath(base->get(), file.parent_path(), false)
                         : std::unexpected(base.error());
      std::error_code error =
          folder ? fs::file_ops().remove_at(folder->get(), file.filename().native())
                 : folder.error();
      // A missing file or a missing folder on the way already is the wanted state, so it counts as
      // success. Other errors are handed to the caller.
      if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(CommandError::from_io(error));
      }
      return {};
    }
    case ProjectBackupChoice::Kind::kOff:
      value = json::Value{{"off", true}};
      break;
    case ProjectBackupChoice::Kind::kDrive:
      value = json::Value{{"provider", choice.drive.provider}, {"root", choice.drive.root}};
      break;
  }
  return fs::write_atomic_beneath(root, file, json::value_to_string(value));
}

std::optional<FolderSetting> phone_folder_setting(const stdfs::path& root) {
  ProjectBackupChoice choice = read_project_backup_setting(root);
  if (choice.kind != ProjectBackupChoice::Kind::kPhoneFolder) return std::nullopt;
  return std::move(choice.folder);
}

// Without a project root only the install's default is consulted. The flag follows_default tells
// an empty result caused by the project's own choice from one where no usable default is set.
ResolvedDestination resolve_destination(const settings::Settings& settings,
                                        const std::optional<stdfs::path>& root) {
  if (root) {
    ProjectBackupChoice choice = read_project_backup_setting(*root);
    switch (choice.kind) {
      case ProjectBackupChoice::Kind::kOff:
      case ProjectBackupChoice::Kind::kPhoneFolder:
        return {std::nullopt, false};
      case ProjectBackupChoice::Kind::kDrive:
        // A project drive with an unknown provider id resolves to no destination; it does not fall
        // back to the install's default.
        return {destination_from_setting(choice.drive), false};
      case ProjectBackupChoice::Kind::kFollowDefault:
        break;
    }
  }
  ResolvedDestination resolved{std::nullopt, true};
  if (settings.backup) resolved.destination = destination_from_setting(*settings.backup);
  return resolved;
}

bool is_solo(const settings::Settings& settings) { return settings::tier_name(settings) == "solo"; }

std::string drive_missing_message(Provider provider) {
  const std::string name(display_name(provider));
  return name + "'s folder is not on this Mac. Open " + name + " and sign in.";
}

// Only a missing folder or a missing marker reads as kNoMarker. Every other failure, from a denied
// open to broken JSON, gives kOther, so a folder whose owner cannot be established is not taken
// over.
MarkerOwner marker_owner(const stdfs::path& folder, const std::string& key) {
  fs::FileOps& ops = fs::file_ops();
  auto dir = ops.open_read(folder);
  if (!dir) {
    return dir.error() == std::errc::no_such_file_or_directory ? MarkerOwner::kNoMarker
                                                               : MarkerOwner::kOther;
  }
  fs::Descriptor folder_fd(*dir);
  // O_NONBLOCK keeps the open from waiting for a writer when the marker's name belongs to a FIFO;
  // the S_ISREG check below then refuses it.
  auto opened =
      ops.open_beneath(folder_fd.get(), kMarkerName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (!opened) {
    return opened.error() == std::errc::no_such_file_or_directory ? MarkerOwner::kNoMarker
                                                                  : MarkerOwner::kOther;
  }
  fs::Descriptor marker(*opened);
  struct stat status {};
  if (::fstat(marker.get(), &status) != 0 || !S_ISREG(status.st_mode)) return MarkerOwner::kOther;
  std::string content;
  if (fs::read_to_end(marker.get(), content)) return MarkerOwner::kOther;
  auto parsed = json::parse_strict(content);
  if (!parsed || !parsed->is_object()) return MarkerOwner::kOther;
  auto project = json::text_member(*parsed, "project");
  return project && *project == key ? MarkerOwner::kThisProject : MarkerOwner::kOther;
}

// The key goes through the JSON string writer, so quotes and control characters in it still give
// text that marker_owner can parse and compare.
std::string marker_text(const std::string& key) {
  std::string out = "{\n  \"project\": ";
  fs::write_json_string(key, out);
  out += "\n}";
  return out;
}

std::optional<stdfs::path> choose_backup_folder(Provider provider, const stdfs::path& drive_root,
                                                const stdfs::path& project_root,
                                                const std::string& key) {
  stdfs::path base = drive_root;
  // When the Google Drive root has a "My Drive" folder, the backup goes inside it; otherwise the
  // root itself is the base.
  if (provider == Provider::kGoogleDrive && is_folder(drive_root / "My Drive")) {
    base = drive_root / "My Drive";
  }
  const stdfs::path parent = base / "StorLoom";
  const stdfs::path last = project_root.filename();
  // A root of "/" or one ending in a slash has no final component, hence no name to build
  // candidates from.
  if (last.empty()) return std::nullopt;
  const std::string name = text::utf8_lossy(last.native());
  const std::vector<std::string> taken = list_dir_names(parent);
  std::optional<stdfs::path> free;
  // The search goes on after a free name turns up, because a later one may carry this project's
  // marker. If "App" is absent and "App (2)" is this project's, the result is "App (2)"; taking
  // the first gap would start a second backup.
  for (int i = 1; i <= 100; ++i) {
    std::string candidate = i == 1 ? name : name + " (" + std::to_string(i) + ")";
    stdfs::path path = parent / candidate;
    if (std::ranges::find(taken, candidate) == taken.end()) {
      if (!free) free = path;
      continue;
    }
    switch (marker_owner(path, key)) {
      case MarkerOwner::kThisProject:
        return path;
      case MarkerOwner::kNoMarker:
        if (!free) free = path;
        break;
      case MarkerOwner::kOther:
        break;
    }
  }
  return free;
}

std::string open_project_path(framework::App& app) {
  auto state = app.state<state::AppState>();
  return state ? state::project_path(*state) : std::string();
}

CommandError backup_error(std::string message) {
  return CommandError::unavailable(kSubsystem, std::move(message));
}

// Despite its name, this gives the root on success, and the error only when no project is open or
// the practice project is.
std::expected<stdfs::path, CommandError> no_project_error(framework::App& app) {
  std::string root = open_project_path(app);
  if (root.empty() || paths::is_practice_project(app.folders().data, root)) {
    return std::unexpected(
        backup_error("Open a project first. Each project keeps its own backup."));
  }
  return stdfs::path(root);
}

// The order of the checks decides which message appears: the install's tier first, then the open
// project, and the phone message only when both pass. Each path ends in a refusal.
CommandError phone_folder_refusal(framework::App& app) {
  settings::Settings settings = settings::read_settings(app);
  if (!is_solo(settings)) return backup_error(kNotSolo);
  if (auto root = no_project_error(app); !root) return std::move(root.error());
  return backup_error(kPhoneChosen);
}

}  // namespace storloom::backup
