/*
 * Works out the per-user folders from the XDG variables, falling back to places below the home
 * folder. from_environment calls xdg_folder for each one, which tries absolute_variable first and
 * asks home_folder only when that gives nothing. Each folder is settled by itself, so one may be
 * present while another is absent.
 */
#include "framework/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace storloom::framework {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset, so the fallback applies.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (auto base = absolute_variable(variable)) return *base / kAppIdentifier;
  if (auto home = home_folder()) return *home / fallback / kAppIdentifier;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with `found` null, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer; the path copies it before the buffer goes.
  return std::filesystem::path(found->pw_dir);
}

AppFolders AppFolders::from_environment() {
  AppFolders folders;
  folders.data = xdg_folder("XDG_DATA_HOME", ".local/share");
  folders.config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (auto state = xdg_folder("XDG_STATE_HOME", ".local/state")) folders.log = *state / "logs";
  return folders;
}

AppFolders AppFolders::under(const std::filesystem::path& base) {
  return AppFolders{base / "data", base / "config", base / "log"};
}

}  // namespace storloom::framework
