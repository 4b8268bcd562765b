// Where a backup goes: the cloud-drive folders found on this computer, the install's default
// drive and the project's own choice, the project's backup folder inside a drive and its marker.
//
// Nothing is cached: every call reads the folders and files again. Links are followed on the way
// to a backup folder (the user's own set-up); the marker inside it is read without following one,
// so a marker that is a link reads as another project's. Never holds a lock; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"
#include "settings/install_settings.h"

namespace storloom::backup {

inline constexpr const char* kSubsystem = "backup";
inline constexpr const char* kMarkerName = ".storloom-backup.json";
inline constexpr const char* kNotSolo = "Backup is for projects kept on this computer alone.";
inline constexpr const char* kPhoneChosen =
    "A folder to back up into is chosen on an iPhone or iPad; a computer finds its drives itself.";

// In sort order.
enum class Provider { kProtonDrive, kGoogleDrive, kDropbox, kOneDrive };

std::string_view provider_id(Provider provider);
std::string_view display_name(Provider provider);
// Exact, case-sensitive.
std::optional<Provider> parse_provider(std::string_view id);

struct Drive {
  Provider provider;
  std::filesystem::path root;
  std::optional<std::string> account;
};

struct Destination {
  Provider provider;
  std::string root;
  friend bool operator==(const Destination&, const Destination&) = default;
};

std::optional<Destination> destination_from_setting(const settings::BackupSetting& setting);

// The drives below HOME (the environment variable alone): HOME/Library/CloudStorage, then
// HOME/Dropbox and HOME/OneDrive when that provider has none there; sorted by provider, then by
// account bytes (none first). Never fails.
std::vector<Drive> find_drives();
// The drive a name in a cloud-storage folder stands for, or none.
std::optional<Drive> parse_cloud_storage_name(const std::filesystem::path& folder,
                                              std::string_view name);
// The valid UTF-8 names of the sub-folders of `folder` (links followed), in listing order. Never
// fails.
std::vector<std::string> list_dir_names(const std::filesystem::path& folder);

struct FolderSetting {
  std::string bookmark;
  std::string name;
};

// The project's own choice, in .storloom/state/backup.json.
struct ProjectBackupChoice {
  enum class Kind { kFollowDefault, kOff, kDrive, kPhoneFolder };
  Kind kind = Kind::kFollowDefault;
  settings::BackupSetting drive;  // kDrive
  FolderSetting folder;           // kPhoneFolder
};

std::filesystem::path project_backup_setting_path(const std::filesystem::path& root);
// Never fails: anything unreadable follows the default.
ProjectBackupChoice read_project_backup_setting(const std::filesystem::path& root);
// Follow the default removes the file; off and a drive write compact JSON atomically. The phone
// form is never written here.
std::expected<void, CommandError> write_project_backup_setting(const std::filesystem::path& root,
                                                               const ProjectBackupChoice& choice);
std::optional<FolderSetting> phone_folder_setting(const std::filesystem::path& root);

struct ResolvedDestination {
  std::optional<Destination> destination;
  bool follows_default = false;
};
ResolvedDestination resolve_destination(const settings::Settings& settings,
                                        const std::optional<std::filesystem::path>& root);

bool is_solo(const settings::Settings& settings);
std::string drive_missing_message(Provider provider);

enum class MarkerOwner { kThisProject, kNoMarker, kOther };
// The owner named by `folder`'s marker. The folder is opened following links; the marker never.
MarkerOwner marker_owner(const std::filesystem::path& folder, const std::string& key);
// {"project": key} with a two-space indent and no final line feed.
std::string marker_text(const std::string& key);
// The first of "<name>", "<name> (2)" … "<name> (100)" under <base>/StorLoom that carries this
// project's marker, else the first that is free or unmarked; none when all are taken.
std::optional<std::filesystem::path> choose_backup_folder(Provider provider,
                                                          const std::filesystem::path& drive_root,
                                                          const std::filesystem::path& project_root,
                                                          const std::string& key);

// The open project's root as state::project_path gives it; "" with none open.
std::string open_project_path(framework::App& app);
// The open project's root, or "Open a project first. Each project keeps its own backup." when
// none is open or it is the practice project.
std::expected<std::filesystem::path, CommandError> no_project_error(framework::App& app);
CommandError backup_error(std::string message);

// Why this computer chooses no folder to back up into (an iPhone or iPad does): kNotSolo unless
// the install is solo, then no_project_error's refusal, else kPhoneChosen.
CommandError phone_folder_refusal(framework::App& app);

}  // namespace storloom::backup
