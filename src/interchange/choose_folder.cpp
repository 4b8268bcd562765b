/*
 * Each public function wraps one dialog call in a lambda and hands it to ask_panel, which turns
 * exceptions and empty paths into none. A caller therefore has one case to test and cannot tell a
 * cancelled panel from a failed one.
 */
#include "interchange/choose_folder.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace storloom::interchange {
namespace {

// Runs one panel; a panel that cannot be shown, or an empty choice, answers none.
template <class Show>
std::optional<std::filesystem::path> ask_panel(const char* what, Show&& show) {
  std::optional<std::filesystem::path> chosen;
  try {
    chosen = show();
  } catch (const std::exception& e) {
    spdlog::warn("storloom: the {} could not be shown: {}", what, e.what());
    return std::nullopt;
  } catch (...) {
    // What is thrown here is not a std::exception and carries no message to log.
    return std::nullopt;
  }
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

}  // namespace

std::optional<std::filesystem::path> choose_folder(framework::App& app, const std::string& title) {
  // The lambda may capture by reference because ask_panel runs it before returning.
  return ask_panel("folder picker",
                   [&] { return app.dialogs().choose_folder(platform::FolderRequest{title}); });
}

std::optional<std::filesystem::path> choose_open_file(framework::App& app,
                                                      const platform::OpenRequest& request) {
  return ask_panel("open panel", [&] { return app.dialogs().choose_open_file(request); });
}

std::optional<std::filesystem::path> choose_save_file(framework::App& app,
                                                      const platform::SaveRequest& request) {
  return ask_panel("save panel", [&] { return app.dialogs().choose_save_file(request); });
}

}  // namespace storloom::interchange
