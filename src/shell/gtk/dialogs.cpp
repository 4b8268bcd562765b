/*
 * Shows yes/no questions as modal message dialogs and hands folder, open and save requests to the
 * shared chooser code. A question asked on the thread that owns the default main context runs at
 * once; from elsewhere it is posted to the main loop, and a promise carries the answer or the
 * exception back to the blocked caller.
 */
#include "shell/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/gtk/folder_picker.h"
#include "shell/gtk/main_loop.h"

namespace storloom::shell::gtk {
namespace {

bool run_question(const platform::YesNoQuestion& question) {
  // Both texts go through "%s", so a percent sign in a title or message is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", question.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           question.message.c_str());
  if (question.standard_buttons()) {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                           GTK_RESPONSE_ACCEPT, nullptr);
  } else {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question.no_label.value_or("Cancel").c_str(),
                           GTK_RESPONSE_CANCEL, question.yes_label.value_or("OK").c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Dismissing the dialog without a button, with Escape for one, gives another response and so
  // counts as no.
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

bool GtkDialogs::ask_yes_no(const platform::YesNoQuestion& question) {
  if (g_main_context_is_owner(g_main_context_default())) return run_question(question);
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  post_to_main([answer, question] {
    try {
      answer->set_value(run_question(question));
    } catch (...) {
      // post_to_main would swallow the exception, so it is stored for get() to rethrow in the
      // asking thread.
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

std::optional<std::filesystem::path> GtkDialogs::choose_folder(
    const platform::FolderRequest& request) {
  return choose_folder_native(request.title);
}

std::optional<std::filesystem::path> GtkDialogs::choose_open_file(
    const platform::OpenRequest& request) {
  return choose_open_native(request);
}

std::optional<std::filesystem::path> GtkDialogs::choose_save_file(
    const platform::SaveRequest& request) {
  return choose_save_native(request);
}

}  // namespace storloom::shell::gtk
