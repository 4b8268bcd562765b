// The yes/no question as a real GTK dialog on the X server, answered by clicking its buttons
// with xdotool.
#include "platform/gtk/confirm_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace storloom::platform::gtk {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

// Runs `work` on the main loop and waits for its result.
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

// The two buttons in the order they stand, left to right: the first answers yes.
std::vector<GtkButton*> dialog_buttons(GtkWidget* dialog) {
  std::vector<GtkButton*> buttons;
  for (gint response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr && GTK_IS_BUTTON(button)) buttons.push_back(GTK_BUTTON(button));
  }
  return buttons;
}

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
  gboolean value = FALSE;
  g_object_get(object, name, &value, nullptr);
  return value;
}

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
  std::function<void(GtkWidget*)> on_shown() {
    return [this](GtkWidget* dialog) {
      // Apart, so that a click meant for one never lands on another.
      gtk_window_move(GTK_WINDOW(dialog), 40 + 500 * placed_++, 40);
      g_signal_connect(dialog, "map-event", G_CALLBACK(&Screen::on_map), this);
    };
  }

  ShownDialog wait_for(const std::string& title) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kBound, [&] { return shown_.contains(title); }))
        << "no dialog titled " << title;
    return shown_[title];
  }

  bool is_open(const std::string& title) {
    std::lock_guard lock(mutex_);
    return shown_.contains(title);
  }

 private:
  static gboolean on_map(GtkWidget* dialog, GdkEvent*, gpointer data) {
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
    std::lock_guard lock(self->mutex_);
    self->shown_[title] = shown;
    self->changed_.notify_all();
    return FALSE;
  }

  static void on_destroy(GtkWidget* dialog, gpointer data) {
    auto* self = static_cast<Screen*>(data);
    std::lock_guard lock(self->mutex_);
    for (auto it = self->shown_.begin(); it != self->shown_.end(); ++it) {
      if (it->second.widget == dialog) {
        self->shown_.erase(it);
        break;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ShownDialog> shown_;
  int placed_ = 0;
};

// Clicks the dialog's button at `index` the way a person would: the pointer moves onto it on
// the X server and the mouse button goes down and up.
void click(GtkWidget* dialog, std::size_t index) {
  auto point = on_main<std::pair<int, int>>([&] {
    GtkButton* button = dialog_buttons(dialog).at(index);
    GtkAllocation box;
    gtk_widget_get_allocation(GTK_WIDGET(button), &box);
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(button)), &x, &y);
    return std::pair{x + box.x + box.width / 2, y + box.y + box.height / 2};
  });
  std::string command = "xdotool mousemove --sync " + std::to_string(point.first) + " " +
                        std::to_string(point.second) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs the main loop on this thread while `script` drives the screen from another.
void with_main_loop(const std::function<void()>& script) {
  std::thread driver([&] {
    script();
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

struct QuestionCase {
  const char* name;
  std::optional<std::string> yes;
  std::optional<std::string> no;
  std::vector<std::string> labels;
  std::size_t clicked;
  bool answer;
};

class ConfirmDialogTest : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(ConfirmDialogTest, ButtonChosenOnScreenIsTheAnswer) {
  const QuestionCase& c = GetParam();
  Screen screen;
  ConfirmDialogs dialogs(screen.on_shown());
  // Format directives and markup must come out as typed.
  const std::string title = std::string("100% <b>sure</b> %s? ") + c.name;
  const std::string message = "%n%n <i>Scenes</i> & links go too.";
  YesNoQuestion question{title, message, c.yes, c.no};

  std::future<bool> answer;
  with_main_loop([&] {
    answer = std::async(std::launch::async, [&] { return dialogs.ask_yes_no(question); });
    ShownDialog shown = screen.wait_for(title);
    EXPECT_EQ(shown.primary, title);
    EXPECT_EQ(shown.secondary, message);
    EXPECT_FALSE(shown.markup);
    EXPECT_EQ(shown.type, GTK_MESSAGE_WARNING);
    EXPECT_FALSE(shown.has_parent);
    EXPECT_EQ(shown.labels, c.labels);
    EXPECT_EQ(shown.underline, std::vector<bool>(c.labels.size(), false));
    EXPECT_TRUE(shown.yes_stands_first);
    if (shown.widget && shown.labels.size() == 2) click(shown.widget, c.clicked);
    EXPECT_EQ(answer.wait_for(kBound), std::future_status::ready);
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ConfirmDialogTest,
    ::testing::Values(
        QuestionCase{"StandardOk", std::nullopt, std::nullopt, {"OK", "Cancel"}, 0, true},
        QuestionCase{"StandardCancel", std::nullopt, std::nullopt, {"OK", "Cancel"}, 1, false},
        QuestionCase{"OnlyYes", "Delete", std::nullopt, {"Delete", "Cancel"}, 1, false},
        QuestionCase{"OnlyNo", std::nullopt, "Keep", {"OK", "Keep"}, 0, true},
        QuestionCase{
            "UnderscoresStayText", "_Remove all", "Keep_it", {"_Remove all", "Keep_it"}, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfirmDialogs, OlderQuestionAnswersWhileANewerOneIsStillOpen) {
  Screen screen;
  ConfirmDialogs dialogs(screen.on_shown());
  YesNoQuestion older{"Older question", "first", "Yes", "No"};
  YesNoQuestion newer{"Newer question", "second", "Yes", "No"};
  std::future<bool> older_answer;
  std::future<bool> newer_answer;
  with_main_loop([&] {
    older_answer = std::async(std::launch::async, [&] { return dialogs.ask_yes_no(older); });
    ShownDialog first = screen.wait_for(older.title);
    newer_answer = std::async(std::launch::async, [&] { return dialogs.ask_yes_no(newer); });
    ShownDialog second = screen.wait_for(newer.title);

    // A dialog run in a nested loop could not hand its answer back before the newer one ends.
    click(first.widget, 0);
    EXPECT_EQ(older_answer.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(screen.is_open(newer.title));
    click(second.widget, 1);
    EXPECT_EQ(newer_answer.wait_for(kBound), std::future_status::ready);
  });
  EXPECT_TRUE(older_answer.get());
  EXPECT_FALSE(newer_answer.get());
}

TEST(ConfirmDialogs, AskingOnTheMainLoopsThreadIsRefusedInsteadOfHanging) {
  ConfirmDialogs dialogs;
  g_main_context_acquire(g_main_context_default());
  EXPECT_THROW(dialogs.ask_yes_no({"t", "m", std::nullopt, std::nullopt}), std::logic_error);
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace storloom::platform::gtk
