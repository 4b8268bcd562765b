// Dialogs answered from a script instead of a person: for tests and the headless harness.
//
// Answers are taken in order, yes/no answers and each kind of panel (folder, open, save) from
// their own queue. With no answer left, a question either waits until one is added
// (hold_when_empty) or is answered no (a panel: cancelled). With a log file set, every dialog
// asked appends one compact JSON line to it: {kind, title?, filter?, extensions?, suggested?}.
// Thread-safe.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/dialogs.h"

namespace storloom::platform {

class ScriptedDialogs final : public Dialogs {
 public:
  enum class Answer { kYes, kNo, kFail };
  enum class Panel { kFolder, kOpen, kSave };

  explicit ScriptedDialogs(bool hold_when_empty = false) : hold_when_empty_(hold_when_empty) {}

  // Reads answers from a file, one a line: "yes", "no" or "fail"; blank lines and panel lines
  // are skipped. Unknown words answer no. A missing file, or a pipe or other special file
  // under the name (never waited on), gives no answers.
  static std::vector<Answer> read_script(const std::filesystem::path& file);
  // The answers of one kind of panel in the same file, in order: the panel's word ("folder",
  // "open" or "save") and a path chooses that path, the word alone cancels.
  static std::vector<std::optional<std::filesystem::path>> read_panel_script(
      const std::filesystem::path& file, Panel panel);

  void add_answer(Answer answer);
  // None: the panel is cancelled.
  void add_panel_answer(Panel panel, std::optional<std::filesystem::path> path);
  void add_folder_answer(std::optional<std::filesystem::path> folder) {
    add_panel_answer(Panel::kFolder, std::move(folder));
  }
  // Stops holding: every waiting and later question without an answer is answered no.
  void release();
  // Appends one line per dialog asked from now on to `file`.
  void log_to(std::filesystem::path file);

  bool ask_yes_no(const YesNoQuestion& question) override;
  std::optional<std::filesystem::path> choose_folder(const FolderRequest& request) override;
  std::optional<std::filesystem::path> choose_open_file(const OpenRequest& request) override;
  std::optional<std::filesystem::path> choose_save_file(const SaveRequest& request) override;

  std::vector<YesNoQuestion> questions() const;
  std::vector<FolderRequest> folder_requests() const;
  // Waits until `count` questions have been asked (for tests that must know a dialog is up).
  void wait_for_questions(std::size_t count) const;

 private:
  using PanelAnswer = std::optional<std::filesystem::path>;
  // Takes the next answer of a panel's queue (or none) with the lock held.
  PanelAnswer next_panel_answer(std::unique_lock<std::mutex>& lock, Panel panel);
  void log_line(const json::Value& line);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::vector<YesNoQuestion> questions_;
  std::array<std::deque<PanelAnswer>, 3> panel_answers_;
  std::vector<FolderRequest> folder_requests_;
  std::optional<std::filesystem::path> log_file_;
  bool hold_when_empty_;
};

}  // namespace storloom::platform
