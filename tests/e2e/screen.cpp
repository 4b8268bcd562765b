/*
 * Shows a test what the person at the screen would see of GTK dialogs, and clicks for them. The
 * hook from on_shown connects on_map, which copies a dialog's texts, flags and button order into
 * shown_ under the mutex and wakes wait_for; on_destroy takes the entry out again. The script's
 * thread reads those copies, and click fetches widget geometry through on_main before running
 * xdotool on its own thread, which leaves the main loop free to handle the click.
 */
#include "screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace storloom::e2e {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

int left_edge(GtkButton* button) {
  GtkAllocation box;
  gtk_widget_get_allocation(GTK_WIDGET(button), &box);
  return box.x;
}

std::string string_property(GObject* object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

bool bool_property(GObject* object, const char* name) {
  // A gboolean is int-sized, so passing the address of a bool would let g_object_get write past
  // it.
  gboolean value = FALSE;
  g_object_get(object, name, &value, nullptr);
  return value;
}

}  // namespace

void with_main_loop(const std::function<void()>& script) {
  std::thread driver([&] {
    script();
    // Queued rather than called here: if the script ends before gtk_main starts, the quit waits
    // for the loop.
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  driver.join();
}

std::vector<GtkButton*> dialog_buttons(GtkWidget* dialog) {
  std::vector<GtkButton*> buttons;
  // Looked up by response, not by position, so with both present index 0 is yes; on_map compares
  // their places itself.
  for (gint response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr && GTK_IS_BUTTON(button)) buttons.push_back(GTK_BUTTON(button));
  }
  return buttons;
}

std::function<void(GtkWidget*)> Screen::on_shown() {
  return [this](GtkWidget* dialog) {
    // Apart, so that a click meant for one never lands on another.
    gtk_window_move(GTK_WINDOW(dialog), 40 + 500 * placed_++, 40);
    g_signal_connect(dialog, "map-event", G_CALLBACK(&Screen::on_map), this);
  };
}

ShownDialog Screen::wait_for(const std::string& title) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a dialog mapped earlier returns at once.
  EXPECT_TRUE(changed_.wait_for(lock, kBound, [&] { return shown_.contains(title); }))
      << "no dialog titled " << title;
  return shown_[title];
}

bool Screen::is_open(const std::string& title) {
  std::lock_guard lock(mutex_);
  return shown_.contains(title);
}

gboolean Screen::on_map(GtkWidget* dialog, GdkEvent*, gpointer data) {
  auto* self = static_cast<Screen*>(data);
  ShownDialog shown;
  shown.widget = dialog;
  shown.primary = string_property(G_OBJECT(dialog), "text");
  shown.secondary = string_property(G_OBJECT(dialog), "secondary-text");
  shown.markup = bool_property(G_OBJECT(dialog), "use-markup") ||
                 bool_property(G_OBJECT(dialog), "secondary-use-markup");
  g_object_get(dialog, "message-type", &shown.type, nullptr);
  shown.has_parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
  for (GtkButton* button : dialog_buttons(dialog)) {
    shown.labels.emplace_back(gtk_button_get_label(button));
    shown.underline.push_back(gtk_button_get_use_underline(button));
  }
  auto buttons = dialog_buttons(dialog);
  shown.yes_stands_first = buttons.size() == 2 && left_edge(buttons[0]) < left_edge(buttons[1]);
  std::string title = gtk_window_get_title(GTK_WINDOW(dialog));
  g_signal_connect(dialog, "destroy", G_CALLBACK(&Screen::on_destroy), self);
  // Locked only after the GTK reads, so a waiter wakes to a complete entry.
  std::lock_guard lock(self->mutex_);
  self->shown_[title] = shown;
  self->changed_.notify_all();
  return FALSE;
}

void Screen::on_destroy(GtkWidget* dialog, gpointer data) {
  auto* self = static_cast<Screen*>(data);
  std::lock_guard lock(self->mutex_);
  // Matched by widget, not title: if a second dialog has replaced the entry of the same title,
  // destroying the first leaves it alone.
  for (auto it = self->shown_.begin(); it != self->shown_.end(); ++it) {
    if (it->second.widget == dialog) {
      self->shown_.erase(it);
      break;
    }
  }
}

void click(GtkWidget* dialog, std::size_t index) {
  auto point = on_main<std::pair<int, int>>([&] {
    GtkButton* button = dialog_buttons(dialog).at(index);
    GtkAllocation box;
    gtk_widget_get_allocation(GTK_WIDGET(button), &box);
    gint x = 0, y = 0;
    // The allocation is relative to the button's window, so the window's origin is added: origin
    // 540,40 and a 60x30 box at 100,80 give 670,135.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(button)), &x, &y);
    return std::pair{x + box.x + box.width / 2, y + box.y + box.height / 2};
  });
  std::string command = "xdotool mousemove --sync " + std::to_string(point.first) + " " +
                        std::to_string(point.second) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace storloom::e2e
