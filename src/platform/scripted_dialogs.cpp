#include "platform/scripted_dialogs.h"

#include <fstream>
#include <stdexcept>

namespace storloom::platform {

std::vector<ScriptedDialogs::Answer> ScriptedDialogs::read_script(
    const std::filesystem::path& file) {
  std::vector<Answer> answers;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string word = line.substr(start);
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

std::vector<YesNoQuestion> ScriptedDialogs::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void ScriptedDialogs::wait_for_questions(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return questions_.size() >= count; });
}

}  // namespace storloom::platform
