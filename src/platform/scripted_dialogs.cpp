#include "platform/scripted_dialogs.h"

#include <fstream>
#include <stdexcept>

namespace storloom::platform {

namespace {

constexpr std::string_view kFolderWord = "folder";

// The script's non-blank lines without surrounding blanks.
std::vector<std::string> script_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    lines.push_back(line.substr(start));
  }
  return lines;
}

bool is_folder_line(std::string_view line) {
  return line == kFolderWord || line.starts_with(std::string(kFolderWord) + " ");
}

}  // namespace

std::vector<std::optional<std::filesystem::path>> ScriptedDialogs::read_folder_script(
    const std::filesystem::path& file) {
  std::vector<std::optional<std::filesystem::path>> folders;
  for (const std::string& line : script_lines(file)) {
    if (!is_folder_line(line)) continue;
    if (line == kFolderWord) {
      folders.emplace_back(std::nullopt);
    } else {
      folders.emplace_back(std::filesystem::path(line.substr(kFolderWord.size() + 1)));
    }
  }
  return folders;
}

std::vector<ScriptedDialogs::Answer> ScriptedDialogs::read_script(
    const std::filesystem::path& file) {
  std::vector<Answer> answers;
  for (const std::string& word : script_lines(file)) {
    if (is_folder_line(word)) continue;
    if (word == "yes") {
      answers.push_back(Answer::kYes);
    } else if (word == "fail") {
      answers.push_back(Answer::kFail);
    } else {
      answers.push_back(Answer::kNo);
    }
  }
  return answers;
}

void ScriptedDialogs::add_answer(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  changed_.notify_all();
}

void ScriptedDialogs::add_folder_answer(std::optional<std::filesystem::path> folder) {
  {
    std::lock_guard lock(mutex_);
    folder_answers_.push_back(std::move(folder));
  }
  changed_.notify_all();
}

void ScriptedDialogs::release() {
  {
    std::lock_guard lock(mutex_);
    hold_when_empty_ = false;
  }
  changed_.notify_all();
}

bool ScriptedDialogs::ask_yes_no(const YesNoQuestion& question) {
  std::unique_lock lock(mutex_);
  questions_.push_back(question);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !answers_.empty() || !hold_when_empty_; });
  if (answers_.empty()) return false;
  Answer answer = answers_.front();
  answers_.pop_front();
  if (answer == Answer::kFail) throw std::runtime_error("the scripted dialog failed");
  return answer == Answer::kYes;
}

std::optional<std::filesystem::path> ScriptedDialogs::choose_folder(const FolderRequest& request) {
  std::unique_lock lock(mutex_);
  folder_requests_.push_back(request);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !folder_answers_.empty() || !hold_when_empty_; });
  if (folder_answers_.empty()) return std::nullopt;
  std::optional<std::filesystem::path> answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

std::vector<FolderRequest> ScriptedDialogs::folder_requests() const {
  std::lock_guard lock(mutex_);
  return folder_requests_;
}

std::vector<YesNoQuestion> ScriptedDialogs::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void ScriptedDialogs::wait_for_questions(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return questions_.size() >= count; });
}

}  // namespace storloom::platform
