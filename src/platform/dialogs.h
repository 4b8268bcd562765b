// The native dialogs the core shows the person at the computer. The GTK implementation lives in
// shell/gtk/dialogs.h; tests and the harness use ScriptedDialogs.
//
// Contract: a dialog call blocks its caller until the person answers, so it is made from a pool
// thread, never from the main thread (the GTK implementation runs the dialog on the main loop and
// hands the choice back). Implementations may be called from several threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace storloom::platform {

// A yes/no question in a warning alert with no parent window.
struct YesNoQuestion {
  std::string title;
  std::string message;
  // The two button labels in order; none: the standard "OK" and "Cancel" pair.
  std::optional<std::string> yes_label;
  std::optional<std::string> no_label;
  bool standard_buttons() const { return !yes_label && !no_label; }

  friend bool operator==(const YesNoQuestion&, const YesNoQuestion&) = default;
};

// The system's folder picker: a title, and otherwise the platform's defaults (no filters, no
// starting folder, no proposed name).
struct FolderRequest {
  std::string title;

  friend bool operator==(const FolderRequest&, const FolderRequest&) = default;
};

// One filter of a file panel: its name and the extensions it offers, without the dot. With no
// extensions the panel shows no filter at all.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;

  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// The system's open panel for one file: an optional title of its own and one filter.
struct OpenRequest {
  std::optional<std::string> title;
  FileFilter filter;

  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// The system's save panel: the proposed file name and one filter; no title of its own. The panel
// asks before it replaces a file, and keeps the name as typed.
struct SaveRequest {
  std::string suggested;
  FileFilter filter;

  friend bool operator==(const SaveRequest&, const SaveRequest&) = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True when the first button was chosen. May throw when the dialog cannot be shown; callers
  // turn that into "no".
  virtual bool ask_yes_no(const YesNoQuestion& question) = 0;
  // The chosen folder's local path; none when the person cancels or the choice is no local
  // path. May throw when the picker cannot be shown; callers turn that into none. Without a
  // picker of its own an implementation answers none.
  virtual std::optional<std::filesystem::path> choose_folder(const FolderRequest& request);
  // The open and save panels, under the same rules as the folder picker.
  virtual std::optional<std::filesystem::path> choose_open_file(const OpenRequest& request);
  virtual std::optional<std::filesystem::path> choose_save_file(const SaveRequest& request);
};

}  // namespace storloom::platform
