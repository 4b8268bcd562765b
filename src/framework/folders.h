// The per-user folders of the application, named after its identifier "org.storloom.app".
//
// Each folder is absent when the environment names no home: data follows XDG_DATA_HOME when
// that is an absolute path, else HOME/.local/share; configuration XDG_CONFIG_HOME, else
// HOME/.config; logs XDG_STATE_HOME, else HOME/.local/state, with "logs" below. HOME counts
// when it is set and not empty, else the user database's home of the current user.
#pragma once

#include <filesystem>
#include <optional>

namespace storloom::framework {

inline constexpr const char* kAppIdentifier = "org.storloom.app";

struct AppFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> log;

  // Reads the process environment once. Never fails.
  static AppFolders from_environment();
  // All three folders below one base folder (tests, the harness): base/data, base/config, base/log.
  static AppFolders under(const std::filesystem::path& base);
};

// The home folder by the rule above, or none.
std::optional<std::filesystem::path> home_folder();

}  // namespace storloom::framework
