// The yes/no question as a GTK message dialog: warning type, no parent window, the title as the
// primary text and the message as the secondary text, both shown literally (never as markup or
// a format). Buttons carry their labels as given, without mnemonics.
//
// ask_yes_no is called on a pool thread, never on the main thread: it hands the dialog to the
// main loop and waits for the dialog's "response" signal there, so the main loop keeps running
// (commands, events, other dialogs) while the question is open. Called on the thread that owns
// the main context it throws instead of waiting forever. Several questions may be open at once.
#pragma once

#include <functional>

#include "platform/dialogs.h"

typedef struct _GtkWidget GtkWidget;

namespace storloom::shell::gtk {

class ConfirmDialogs final : public platform::Dialogs {
 public:
  // `on_shown` runs on the main thread with each dialog just before it is shown (tests place
  // the dialog and find its buttons through it).
  explicit ConfirmDialogs(std::function<void(GtkWidget*)> on_shown = {});

  bool ask_yes_no(const platform::YesNoQuestion& question) override;

 private:
  std::function<void(GtkWidget*)> on_shown_;
};

// Builds the dialog for a question without showing it. Main thread only. The first button
// answers GTK_RESPONSE_YES, the second GTK_RESPONSE_NO; the second is the default, so a stray
// Enter never confirms.
GtkWidget* make_question_dialog(const platform::YesNoQuestion& question);

}  // namespace storloom::shell::gtk
