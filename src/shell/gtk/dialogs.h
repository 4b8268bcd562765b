// The native dialogs on GTK: each question is a message dialog shown on the main loop while the
// asking (pool) thread waits for the answer.
//
// ask_yes_no may be called from any thread but the main one blocks only itself: on the main
// thread the dialog runs in a nested loop instead.
#pragma once

#include "platform/dialogs.h"

namespace storloom::shell::gtk {

class GtkDialogs final : public platform::Dialogs {
 public:
  bool ask_yes_no(const platform::YesNoQuestion& question) override;
  // GTK's native folder chooser (shell/gtk/folder_picker.h).
  std::optional<std::filesystem::path> choose_folder(
      const platform::FolderRequest& request) override;
  // GTK's native open and save choosers (the same routine).
  std::optional<std::filesystem::path> choose_open_file(
      const platform::OpenRequest& request) override;
  std::optional<std::filesystem::path> choose_save_file(
      const platform::SaveRequest& request) override;
};

}  // namespace storloom::shell::gtk
