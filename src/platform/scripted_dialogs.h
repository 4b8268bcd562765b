// Dialogs answered from a script instead of a person: for tests and the headless harness.
//
// Answers are taken in order, yes/no answers and folder answers each from their own queue. With
// no answer left, a question either waits until one is added (hold_when_empty) or is answered
// no (a folder request: cancelled). Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace storloom::platform {

class ScriptedDialogs final : public Dialogs {
 public:
  enum class Answer { kYes, kNo, kFail };

  explicit ScriptedDialogs(bool hold_when_empty = false) : hold_when_empty_(hold_when_empty) {}

  // Reads answers from a file, one a line: "yes", "no" or "fail"; blank lines and folder lines
  // are skipped. Unknown words answer no. A missing file gives no answers.
  static std::vector<Answer> read_script(const std::filesystem::path& file);
  // The folder answers of the same file, in order: "folder " and a path chooses that path,
  // "folder" alone cancels.
  static std::vector<std::optional<std::filesystem::path>> read_folder_script(
      const std::filesystem::path& file);

  void add_answer(Answer answer);
  // None: the picker is cancelled.
  void add_folder_answer(std::optional<std::filesystem::path> folder);
  // Stops holding: every waiting and later question without an answer is answered no.
  void release();

  bool ask_yes_no(const YesNoQuestion& question) override;
  std::optional<std::filesystem::path> choose_folder(const FolderRequest& request) override;

  std::vector<YesNoQuestion> questions() const;
  std::vector<FolderRequest> folder_requests() const;
  // Waits until `count` questions have been asked (for tests that must know a dialog is up).
  void wait_for_questions(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::vector<YesNoQuestion> questions_;
  std::deque<std::optional<std::filesystem::path>> folder_answers_;
  std::vector<FolderRequest> folder_requests_;
  bool hold_when_empty_;
};

}  // namespace storloom::platform
