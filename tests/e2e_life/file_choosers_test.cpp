// The real GTK choosers on the X server: the folder picker and the open and save panels show
// their title and filter, the filter takes an extension in any case, a chosen file comes back as
// its path and a cancel as none. The test plays the person through the dialog on the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "screen.h"
#include "shell/gtk/folder_picker.h"
#include "support/temp_dir.h"

namespace storloom::platform::gtk {
namespace {

using Answer = std::optional<std::filesystem::path>;
// Runs the folder, open and save choosers for real and answers them the way a person would. Each
// chooser call blocks, so it runs on an async thread while the test body finds the dialog, reads
// what it shows and then accepts or cancels it. All GTK access goes through on_main, which runs a
// function on the main loop and returns its result. Findings are copied into a Seen and checked
// after the loop has ended, together with the path or none that the chooser returned.
constexpr auto kBound = std::chrono::seconds(60);

using e2e::on_main;
using e2e::with_main_loop;

// The file chooser dialog on the screen, once it is mapped; null after the bound.
GtkWidget* wait_for_chooser() {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    // Each look is a short visit to the main loop, because GTK may be used only from its own
    // thread. The sleep between looks happens outside the loop, which stays free to build and map
    // the dialog.
    GtkWidget* found = on_main<GtkWidget*>([] {
      GtkWidget* chooser = nullptr;
      GList* windows = gtk_window_list_toplevels();
      for (GList* at = windows; at != nullptr; at = at->next) {
        auto* widget = GTK_WIDGET(at->data);
        // A dialog exists before it is on the screen, so an unmapped one is passed over and looked
        // for again.
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) chooser = widget;
      }
      // The caller owns the list but not the windows in it, so only the list is freed.
      g_list_free(windows);
      return chooser;
    });
    if (found != nullptr) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

bool filter_takes(GtkFileFilter* filter, const char* name) {
  // contains tells GTK which fields of the struct are filled in. Only the display name is, and
  // that is what pattern rules are matched against.
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// Holds copies, since the dialog's own strings may be gone once it has been answered. The last two
// fields are filled for a save only, and the filter fields keep their defaults when the chooser
// has no filter.
struct Seen {
  std::string title;
  std::string filter_name;
  bool upper_case_taken = false;
  bool other_refused = false;
  std::string current_name;
  bool confirms_overwrite = false;
};

// Looks at the chooser, then answers it: `choose` selects that file (or, for a save, types its
// name into that folder) and accepts; none cancels.
Seen look_and_answer(GtkWidget* dialog, const Answer& choose, bool save) {
  Seen seen = on_main<Seen>([&] {
    Seen s;
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    s.title = title ? title : "";
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
      const char* name = gtk_file_filter_get_name(filter);
      s.filter_name = name ? name : "";
      // The upper-case name must pass and the .txt name must fail, which together rule out a
      // filter that is case-sensitive and one that accepts everything.
      s.upper_case_taken = filter_takes(filter, "DRAFT.FDX");
      s.other_refused = !filter_takes(filter, "draft.txt");
    }
    if (save) {
      // Unlike the title and the filter name, which stay with GTK, this string is newly allocated
      // and must be freed here.
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      s.current_name = name ? name : "";
      g_free(name);
      s.confirms_overwrite = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
    }
    return s;
  });
  if (!choose) {
    on_main<bool>([&] {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return true;
    });
    return seen;
  }
  // Setting the choice and checking it are separate visits, so that the main loop can run in
  // between and load the folder.
  on_main<bool>([&] {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) {
      gtk_file_chooser_set_current_folder(chooser, choose->parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, choose->filename().c_str());
    } else {
      gtk_file_chooser_select_filename(chooser, choose->c_str());
    }
    return true;
  });
  // The chooser loads the folder before the selection holds.
  const auto until = std::chrono::steady_clock::now() + kBound;
  // Accepting before the chooser reports the wanted path could return another file or none. If the
  // bound passes, the dialog is accepted anyway, so the waiting call can end and the caller's
  // comparison shows the difference.
  while (std::chrono::steady_clock::now() < until) {
    bool ready = on_main<bool>([&] {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      bool selected = name != nullptr && std::filesystem::path(name) == *choose;
      g_free(name);
      return selected;
    });
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  on_main<bool>([&] {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  });
  return seen;
}

const FileFilter kScripts{"Final Draft", {"fdx", "Fountain"}};

TEST(FileChoosers, OpenPanelShowsItsTitleAndFilterAndAnswersTheChosenFile) {
  testing::TempDir dir;
  // The upper-case name passes the fdx filter and must come back with its case unchanged.
  const auto file = dir.write("DRAFT.FDX", "<xml/>");
  Answer answer;
  Seen seen;
  with_main_loop([&] {
    auto pending = std::async(std::launch::async, [&] {
      return shell::gtk::choose_open_native(OpenRequest{std::string("Pick a script"), kScripts});
    });
    GtkWidget* dialog = wait_for_chooser();
    ASSERT_NE(dialog, nullptr);
    seen = look_and_answer(dialog, file, false);
    ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
    answer = pending.get();
  });
  EXPECT_EQ(seen.title, "Pick a script");
  EXPECT_EQ(seen.filter_name, "Final Draft");
  EXPECT_TRUE(seen.upper_case_taken);
  EXPECT_TRUE(seen.other_refused);
  EXPECT_EQ(answer, file);
}

TEST(FileChoosers, SavePanelProposesTheNameAndAnswersWhatWasTyped) {
  testing::TempDir dir;
  Answer answer;
  Seen seen;
  with_main_loop([&] {
    auto pending = std::async(std::launch::async, [&] {
      return shell::gtk::choose_save_native(SaveRequest{"Moon.fdx", kScripts});
    });
    GtkWidget* dialog = wait_for_chooser();
    ASSERT_NE(dialog, nullptr);
    // The typed name has no extension, and the expected answer has none either: the chooser must
    // not add .fdx from its filter.
    seen = look_and_answer(dialog, dir.path() / "Typed name", true);
    ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
    answer = pending.get();
  });
  EXPECT_EQ(seen.current_name, "Moon.fdx");
  EXPECT_TRUE(seen.confirms_overwrite);
  EXPECT_EQ(seen.filter_name, "Final Draft");
  EXPECT_EQ(answer, dir.path() / "Typed name");
}

TEST(FileChoosers, CancelledChoosersAnswerNone) {
  const std::function<Answer()> choosers[] = {
      [] { return shell::gtk::choose_folder_native("Choose where to put Moon"); },
      [] {
        return shell::gtk::choose_open_native(OpenRequest{std::nullopt, {"Text", {}}});
      },
      [] {
        return shell::gtk::choose_save_native(SaveRequest{"a.txt", {"txt", {"txt"}}});
      },
  };
  // A null title means that it is not checked, as the open and save requests here carry no title.
  const char* titles[] = {"Choose where to put Moon", nullptr, nullptr};
  for (std::size_t i = 0; i < std::size(choosers); ++i) {
    SCOPED_TRACE(i);
    // Starts with a path so that the final check passes only if the chooser really returned none.
    Answer answer = std::filesystem::path("/not-cancelled");
    Seen seen;
    with_main_loop([&] {
      auto pending = std::async(std::launch::async, choosers[i]);
      GtkWidget* dialog = wait_for_chooser();
      ASSERT_NE(dialog, nullptr);
      // Only entry 2 is a save chooser, and the save-only properties are read for it alone.
      seen = look_and_answer(dialog, std::nullopt, i == 2);
      ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
      answer = pending.get();
    });
    if (titles[i] != nullptr) {
      EXPECT_EQ(seen.title, titles[i]);
    }
    // The open request names its filter "Text" but lists no extensions. No filter is then set on
    // the chooser, so filter_name keeps its empty default.
    if (i == 1) {
      EXPECT_EQ(seen.filter_name, "") << "no extensions, no filter";
    }
    EXPECT_EQ(answer, std::nullopt);
  }
}

TEST(FileChoosers, PatternsMatchEveryAsciiCase) {
  // Each letter becomes a bracket pair of both cases because GTK's patterns are case-sensitive. A
  // digit such as the 3 in Mp3 stays as it is, and a star goes into brackets so that it matches a
  // real star instead of any text.
  EXPECT_EQ(shell::gtk::any_case_pattern("fdx"), "*.[fF][dD][xX]");
  EXPECT_EQ(shell::gtk::any_case_pattern("Mp3"), "*.[mM][pP]3");
  EXPECT_EQ(shell::gtk::any_case_pattern("a*b"), "*.[aA][*][bB]");
}

}  // namespace
}  // namespace storloom::platform::gtk
