// Plays the person at the screen from a test: the main loop run while a script drives the
// screen from another thread, yes/no dialogs seen as they are mapped, and their buttons clicked
// on the X server with xdotool.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace storloom::e2e {

// Runs `work` on the main loop and waits for its result. Never from the main loop's thread.
template <class T>
T on_main(std::function<T()> work) {
  std::promise<T> done;
  auto result = done.get_future();
  auto* job = new std::function<void()>([&] { done.set_value(work()); });
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return result.get();
}

// Runs the main loop on this thread while `script` drives the screen from another.
void with_main_loop(const std::function<void()>& script);

// A yes/no dialog's two buttons in the order they stand, left to right: the first answers yes.
std::vector<GtkButton*> dialog_buttons(GtkWidget* dialog);

// What the test saw of one dialog once the X server mapped it.
struct ShownDialog {
  GtkWidget* widget = nullptr;
  std::string primary;
  std::string secondary;
  bool markup = true;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool has_parent = true;
  std::vector<std::string> labels;
  std::vector<bool> underline;
  bool yes_stands_first = false;
};

// Dialogs by title, filled on the main thread as they appear on the screen.
class Screen {
 public:
  // The hook for shell::gtk::ConfirmDialogs: places each dialog apart from the others and
  // watches for it to be mapped.
  std::function<void(GtkWidget*)> on_shown();
  // Waits a generous while for a dialog with that title to be on the screen.
  ShownDialog wait_for(const std::string& title);
  bool is_open(const std::string& title);

 private:
  static gboolean on_map(GtkWidget* dialog, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget* dialog, gpointer data);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ShownDialog> shown_;
  int placed_ = 0;
};

// Clicks the dialog's button at `index` the way a person would: the pointer moves onto it on
// the X server and the mouse button goes down and up. From a thread other than the main loop's.
void click(GtkWidget* dialog, std::size_t index);

}  // namespace storloom::e2e
