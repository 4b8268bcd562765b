/*
 * Builds a GTK chooser from a small description of its action, title, filter and suggested name,
 * and turns the choice into a local path. The three public functions fill in that description and
 * share run_chooser, which runs the chooser directly on the thread that owns the default main
 * context, or else posts show_chooser and blocks on a future. In the posted case the response
 * signal fulfils the promise that releases the caller.
 */
#include "shell/gtk/folder_picker.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/gtk/main_loop.h"

namespace storloom::shell::gtk {
namespace {

using Answer = std::optional<std::filesystem::path>;

// What one chooser shows.
struct Chooser {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::optional<std::string> title;
  std::optional<platform::FileFilter> filter;
  // Read only for the save action; the other actions ignore it.
  std::optional<std::string> suggested;
};

Answer chosen_path(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return std::nullopt;
  // Null for a choice that is not a local file (a network location, for one).
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return std::nullopt;
  // Copies the characters, so GLib's string can be freed before returning.
  std::filesystem::path out(path);
  g_free(path);
  return out;
}

GtkFileChooserNative* make_chooser(const Chooser& look) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      look.title ? look.title->c_str() : nullptr, nullptr, look.action, nullptr, nullptr);
  auto* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  if (look.filter && !look.filter->extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, look.filter->name.c_str());
    for (const std::string& extension : look.filter->extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    }
    // The chooser takes the filter's floating reference.
    gtk_file_chooser_add_filter(as_chooser, filter);
  }
  if (look.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    if (look.suggested) gtk_file_chooser_set_current_name(as_chooser, look.suggested->c_str());
  }
  return chooser;
}

// Runs on the main loop: shows the chooser without a nested loop and answers from its response.
void show_chooser(const Chooser& look, std::shared_ptr<std::promise<Answer>> answer) {
  GtkFileChooserNative* chooser = make_chooser(look);
  // Signal data is a raw pointer, so a heap copy of the shared_ptr keeps the promise alive after
  // this function returns. The destroy callback below deletes that copy when the handler is
  // disconnected.
  auto* held = new std::shared_ptr<std::promise<Answer>>(std::move(answer));
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* promise = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
        Answer path;
        // Any other response leaves the path empty, so cancelling also answers and the caller is
        // released.
        if (response == GTK_RESPONSE_ACCEPT) path = chosen_path(GTK_FILE_CHOOSER(dialog));
        (*promise)->set_value(std::move(path));
        // Drops the reference from make_chooser, which kept the chooser alive while it was shown.
        // It comes last because the path is read from the dialog.
        g_object_unref(dialog);
      }),
      held,
      +[](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
      },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Answer run_chooser(const Chooser& look) {
  if (g_main_context_is_owner(g_main_context_default())) {
    GtkFileChooserNative* chooser = make_chooser(look);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    Answer path;
    if (response == GTK_RESPONSE_ACCEPT) path = chosen_path(GTK_FILE_CHOOSER(chooser));
    g_object_unref(chooser);
    return path;
  }
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  post_to_main([look, answer] {
    try {
      show_chooser(look, answer);
    } catch (...) {
      // Covers a failure while the chooser is being built; post_to_main would swallow it, and the
      // caller would see only a broken promise.
      answer->set_exception(std::current_exception());
    }
  });
  // There is no timeout: the wait lasts until the main loop has delivered the response.
  return result.get();
}

}  // namespace

std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // Explicit ASCII ranges keep the result independent of the locale and leave the bytes of
    // multi-byte UTF-8 characters unchanged.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // The two cases differ only for ASCII letters, so "mp3" becomes "*.[mM][pP]3", with the digit
    // added as it is.
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Taken literally, not as a pattern character.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::optional<std::filesystem::path> choose_folder_native(const std::string& title) {
  return run_chooser(
      Chooser{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, std::nullopt, std::nullopt});
}

std::optional<std::filesystem::path> choose_open_native(const platform::OpenRequest& request) {
  return run_chooser(
      Chooser{GTK_FILE_CHOOSER_ACTION_OPEN, request.title, request.filter, std::nullopt});
}

std::optional<std::filesystem::path> choose_save_native(const platform::SaveRequest& request) {
  return run_chooser(
      Chooser{GTK_FILE_CHOOSER_ACTION_SAVE, std::nullopt, request.filter, request.suggested});
}

}  // namespace storloom::shell::gtk
