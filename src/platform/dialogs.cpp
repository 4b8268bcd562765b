#include "platform/dialogs.h"

namespace storloom::platform {

std::optional<std::filesystem::path> Dialogs::choose_folder(const FolderRequest&) {
  return std::nullopt;
}

}  // namespace storloom::platform
