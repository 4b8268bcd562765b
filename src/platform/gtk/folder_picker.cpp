/*
 * Asks the person for a folder and brings the answer back to the calling thread by one of two
 * routes. The thread that owns the default main context runs the dialog and reads the answer
 * directly. Any other thread posts the dialog to the main loop and blocks on a future, which the
 * response handler fulfils through a shared promise. Both routes build the dialog and read the
 * choice with the same helpers.
 */
#include "platform/gtk/folder_picker.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/gtk/main_loop.h"

namespace storloom::platform::gtk {
namespace {

using Answer = std::optional<std::filesystem::path>;

Answer chosen_path(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return std::nullopt;
  // Null for a choice that is not a local file (a network location, for one).
  char* path = g_file_get_path(file);
  // The chooser gave a reference of our own, so it is dropped once the path has been read from it.
  g_object_unref(file);
  if (path == nullptr) return std::nullopt;
  std::filesystem::path out(path);
  g_free(path);
  return out;
}

GtkFileChooserNative* make_picker(const std::string& title) {
  return gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                     nullptr, nullptr);
}

// Runs on the main loop: shows the picker without a nested loop and answers from its response.
void show_picker(const std::string& title, std::shared_ptr<std::promise<Answer>> answer) {
  GtkFileChooserNative* picker = make_picker(title);
  // A C callback gets one untyped pointer, so the shared pointer itself goes on the heap; the
  // destroy notify below deletes it when the handler's closure is released.
  auto* held = new std::shared_ptr<std::promise<Answer>>(std::move(answer));
  g_signal_connect_data(
      picker, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* promise = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
        Answer folder;
        // Any other response leaves the folder empty, and the promise is still set so that the
        // waiting thread wakes.
        if (response == GTK_RESPONSE_ACCEPT) folder = chosen_path(GTK_FILE_CHOOSER(dialog));
        (*promise)->set_value(std::move(folder));
        g_object_unref(dialog);
      }),
      held,
      +[](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
      },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
}

}  // namespace

std::optional<std::filesystem::path> choose_folder_native(const std::string& title) {
  if (g_main_context_is_owner(g_main_context_default())) {
    GtkFileChooserNative* picker = make_picker(title);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(picker));
    Answer folder;
    if (response == GTK_RESPONSE_ACCEPT) folder = chosen_path(GTK_FILE_CHOOSER(picker));
    g_object_unref(picker);
    return folder;
  }
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  post_to_main([title, answer] {
    try {
      show_picker(title, answer);
    } catch (...) {
      // Carries the exception to the waiting thread, where result.get() rethrows it, instead of
      // letting it escape into the main loop.
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace storloom::platform::gtk
