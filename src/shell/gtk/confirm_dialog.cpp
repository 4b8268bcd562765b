#include "shell/gtk/confirm_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace storloom::shell::gtk {
namespace {

// One open question: owned by the main loop from the moment it is handed over until the dialog
// answers (or cannot be shown).
struct PendingQuestion {
  platform::YesNoQuestion question;
  std::function<void(GtkWidget*)> on_shown;
  std::promise<bool> answer;
  bool answered = false;

  void give(bool value) {
    if (answered) return;
    answered = true;
    answer.set_value(value);
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingQuestion*>(data);
  pending->give(response == GTK_RESPONSE_YES);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroyed(gpointer data, GClosure*) {
  auto* pending = static_cast<PendingQuestion*>(data);
  // Destroyed without an answer (for example with the application): the question is "no".
  pending->give(false);
  delete pending;
}

gboolean show_on_main_loop(gpointer data) {
  auto* pending = static_cast<PendingQuestion*>(data);
  GtkWidget* dialog = nullptr;
  try {
    dialog = make_question_dialog(pending->question);
  } catch (...) {
    pending->give(false);
    delete pending;
    return G_SOURCE_REMOVE;
  }
  // From here the dialog's signal owns the question and frees it with the dialog.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, on_destroyed,
                        GConnectFlags(0));
  if (pending->on_shown) {
    try {
      pending->on_shown(dialog);
    } catch (...) {
    }
  }
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

void add_button(GtkDialog* dialog, const std::string& label, gint response) {
  // A plain label: an underscore in the caller's text stays an underscore.
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_dialog_add_action_widget(dialog, button, response);
}

}  // namespace

GtkWidget* make_question_dialog(const platform::YesNoQuestion& question) {
  // The texts only ever travel as arguments of "%s": a '%' or a '<' in them is shown as it is.
  // Not modal: a GTK grab would keep the person from answering an older question (or using the
  // window) while a newer one is open.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", question.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           question.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  add_button(GTK_DIALOG(dialog), question.yes_label.value_or("OK"), GTK_RESPONSE_YES);
  add_button(GTK_DIALOG(dialog), question.no_label.value_or("Cancel"), GTK_RESPONSE_NO);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  return dialog;
}

ConfirmDialogs::ConfirmDialogs(std::function<void(GtkWidget*)> on_shown)
    : on_shown_(std::move(on_shown)) {}

bool ConfirmDialogs::ask_yes_no(const platform::YesNoQuestion& question) {
  if (g_main_context_is_owner(g_main_context_default())) {
    throw std::logic_error("a question cannot wait on the thread that runs the main loop");
  }
  auto pending = std::make_unique<PendingQuestion>();
  pending->question = question;
  pending->on_shown = on_shown_;
  std::future<bool> answer = pending->answer.get_future();
  // Always queued, never run here: GTK is touched on the main loop's thread only.
  g_idle_add_full(G_PRIORITY_DEFAULT, show_on_main_loop, pending.release(), nullptr);
  return answer.get();
}

}  // namespace storloom::shell::gtk
