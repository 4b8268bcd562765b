// The native dialogs the core shows the person at the computer. The GTK implementation lives in
// platform/gtk/; tests and the harness use ScriptedDialogs.
//
// Contract: a dialog call blocks its caller until the person answers, so it is made from a pool
// thread, never from the main thread (the GTK implementation runs the dialog on the main loop and
// hands the choice back). Implementations may be called from several threads at once.
#pragma once

#include <optional>
#include <string>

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

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True when the first button was chosen. May throw when the dialog cannot be shown; callers
  // turn that into "no".
  virtual bool ask_yes_no(const YesNoQuestion& question) = 0;
};

}  // namespace storloom::platform
