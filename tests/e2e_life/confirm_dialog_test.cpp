// The yes/no question as a real GTK dialog on the X server, answered by clicking its buttons
// with xdotool.
#include "shell/gtk/confirm_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen.h"

namespace storloom::platform::gtk {
namespace {

// Asks yes/no questions while GTK's main loop runs, clicks the real dialogs and checks the answers
// that come back. ask_yes_no blocks its caller, so each question runs on its own async thread
// while the test waits for the dialog and clicks it. Screen links the two sides: its on_shown hook
// goes into ConfirmDialogs, and wait_for then finds a shown dialog by its title. One further test
// asks from the main loop's own thread, where blocking is refused.
constexpr auto kBound = std::chrono::seconds(60);

using e2e::click;
using e2e::Screen;
using e2e::ShownDialog;
using e2e::with_main_loop;

// A missing yes or no falls back to OK or Cancel, and labels holds the resulting button texts with
// yes first. clicked is an index into labels, so 1 presses the no button.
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
  shell::gtk::ConfirmDialogs dialogs(screen.on_shown());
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
    // With underlines on, GTK would read the underscore in "_Remove all" as a mnemonic mark and
    // not show it, so the flag must be off for every button.
    EXPECT_EQ(shown.underline, std::vector<bool>(c.labels.size(), false));
    EXPECT_TRUE(shown.yes_stands_first);
    // The index has a meaning only when the dialog was found with both its buttons.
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
  shell::gtk::ConfirmDialogs dialogs(screen.on_shown());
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
    // The newer question gets no while the older got yes, so answers handed to the wrong caller
    // would show.
    click(second.widget, 1);
    EXPECT_EQ(newer_answer.wait_for(kBound), std::future_status::ready);
  });
  EXPECT_TRUE(older_answer.get());
  EXPECT_FALSE(newer_answer.get());
}

TEST(ConfirmDialogs, AskingOnTheMainLoopsThreadIsRefusedInsteadOfHanging) {
  shell::gtk::ConfirmDialogs dialogs;
  // Owning the default context makes this thread count as the main loop's thread without running a
  // loop. A question that blocked here could never be answered, since the thread that should serve
  // the dialog would be the one waiting.
  g_main_context_acquire(g_main_context_default());
  EXPECT_THROW(dialogs.ask_yes_no({"t", "m", std::nullopt, std::nullopt}), std::logic_error);
  // Given back so that a main loop on another thread can take the context later.
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace storloom::platform::gtk
