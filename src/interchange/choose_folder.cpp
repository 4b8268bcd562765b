#include "interchange/choose_folder.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace storloom::interchange {

std::optional<std::filesystem::path> choose_folder(lib::App& app, const std::string& title) {
  std::optional<std::filesystem::path> chosen;
  try {
    chosen = app.dialogs().choose_folder(platform::FolderRequest{title});
  } catch (const std::exception& e) {
    spdlog::warn("storloom: the folder picker could not be shown: {}", e.what());
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

}  // namespace storloom::interchange
