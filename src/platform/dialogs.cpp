/*
 * Gives the three pickers a default answer of no path, as after a cancelled dialog, so
 * implementations must supply only ask_yes_no.
 */
#include "platform/dialogs.h"

namespace storloom::platform {

std::optional<std::filesystem::path> Dialogs::choose_folder(const FolderRequest&) {
  return std::nullopt;
}

std::optional<std::filesystem::path> Dialogs::choose_open_file(const OpenRequest&) {
  return std::nullopt;
}

std::optional<std::filesystem::path> Dialogs::choose_save_file(const SaveRequest&) {
  return std::nullopt;
}

}  // namespace storloom::platform
