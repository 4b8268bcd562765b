/*
 * Plays the person in front of the dialogs: each call logs what was asked, then takes the next
 * prepared answer from a queue, waiting for one if the object holds when empty. Answers come from
 * a script file through the static readers or are added one by one from another thread. One mutex
 * guards all the state, and one condition variable serves both the dialogs waiting for answers and
 * the tests waiting for questions. Waiting gives up the mutex, so answers can be added while a
 * dialog is up.
 */
#include "platform/scripted_dialogs.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "fs/regular_file.h"

namespace storloom::platform {

namespace {

// Indexed by the value of Panel, so the order must match that enum: kFolder is 0 and finds
// "folder".
constexpr std::array<std::string_view, 3> kPanelWords = {"folder", "open", "save"};

// The script's non-blank lines without surrounding blanks. A script that cannot be read, a pipe
// or other special file under its name among them (never waited on), has no lines.
std::vector<std::string> script_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  auto text = fs::read_regular(file);
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline; the whole rest is then consumed, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Dropping '\r' lets a script with Windows line ends give the same words.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    lines.emplace_back(line.substr(start));
  }
  return lines;
}

// The word must be the whole line or be followed by a space: "open /a" belongs to "open", while
// "opening" does not.
bool is_line_of(std::string_view line, std::string_view word) {
  return line == word ||
         (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
}

bool is_panel_line(std::string_view line) {
  for (std::string_view word : kPanelWords) {
    if (is_line_of(line, word)) return true;
  }
  return false;
}

// An empty title is logged as null, the same as a title that was not given.
json::Value title_value(std::string_view title) {
  return title.empty() ? json::Value(nullptr) : json::Value(std::string(title));
}

json::Value filter_line(std::string_view kind, const FileFilter& filter) {
  return json::Value{
      {"kind", std::string(kind)}, {"filter", filter.name}, {"extensions", filter.extensions}};
}

}  // namespace

std::vector<std::optional<std::filesystem::path>> ScriptedDialogs::read_panel_script(
    const std::filesystem::path& file, Panel panel) {
  const std::string_view word = kPanelWords[static_cast<std::size_t>(panel)];
  std::vector<std::optional<std::filesystem::path>> paths;
  for (const std::string& line : script_lines(file)) {
    if (!is_line_of(line, word)) continue;
    if (line == word) {
      paths.emplace_back(std::nullopt);
    } else {
      // Skips the word and exactly one space: "save /tmp/a b.txt" gives "/tmp/a b.txt", with inner
      // spaces kept.
      paths.emplace_back(std::filesystem::path(line.substr(word.size() + 1)));
    }
  }
  return paths;
}

std::vector<ScriptedDialogs::Answer> ScriptedDialogs::read_script(
    const std::filesystem::path& file) {
  std::vector<Answer> answers;
  for (const std::string& word : script_lines(file)) {
    // Without this skip a panel line would count as an unknown word and add a "no" to the yes/no
    // answers.
    if (is_panel_line(word)) continue;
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
  // All waiters are woken because they wait for different things on the same variable; waking one
  // could pick a thread that this answer does not help.
  changed_.notify_all();
}

void ScriptedDialogs::add_panel_answer(Panel panel, std::optional<std::filesystem::path> path) {
  {
    std::lock_guard lock(mutex_);
    panel_answers_[static_cast<std::size_t>(panel)].push_back(std::move(path));
  }
  changed_.notify_all();
}

void ScriptedDialogs::release() {
  {
    std::lock_guard lock(mutex_);
    // Answers still queued are kept and used up first; only an empty queue now gives the default.
    hold_when_empty_ = false;
  }
  changed_.notify_all();
}

void ScriptedDialogs::log_to(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  log_file_ = std::move(file);
}

// Must be called with the mutex held. The file is opened and closed for each line, so a reader
// finds the line while the dialog is still waiting. A file that cannot be opened loses the line
// without an error.
void ScriptedDialogs::log_line(const json::Value& line) {
  if (!log_file_) return;
  std::ofstream out(*log_file_, std::ios::app | std::ios::binary);
  out << json::value_to_string(line) << '\n';
}

bool ScriptedDialogs::ask_yes_no(const YesNoQuestion& question) {
  std::unique_lock lock(mutex_);
  questions_.push_back(question);
  log_line(json::Value{{"kind", "question"}, {"title", title_value(question.title)}});
  // Wakes wait_for_questions, which must see this question before it has an answer.
  changed_.notify_all();
  // The condition is checked again under the lock, so when two questions wait and one answer
  // comes, one takes it and the other goes on waiting.
  changed_.wait(lock, [&] { return !answers_.empty() || !hold_when_empty_; });
  if (answers_.empty()) return false;
  Answer answer = answers_.front();
  answers_.pop_front();
  // The answer is already off the queue, so the next question gets the one after it.
  if (answer == Answer::kFail) throw std::runtime_error("the scripted dialog failed");
  return answer == Answer::kYes;
}

ScriptedDialogs::PanelAnswer ScriptedDialogs::next_panel_answer(std::unique_lock<std::mutex>& lock,
                                                                Panel panel) {
  // The reference stays valid while the wait gives up the lock, because the array of queues never
  // changes its size.
  auto& queue = panel_answers_[static_cast<std::size_t>(panel)];
  changed_.notify_all();
  changed_.wait(lock, [&] { return !queue.empty() || !hold_when_empty_; });
  // The caller cannot tell this from a scripted cancel: both are an empty optional.
  if (queue.empty()) return std::nullopt;
  PanelAnswer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::choose_folder(const FolderRequest& request) {
  std::unique_lock lock(mutex_);
  folder_requests_.push_back(request);
  log_line(json::Value{{"kind", "folder"}, {"title", title_value(request.title)}});
  return next_panel_answer(lock, Panel::kFolder);
}

std::optional<std::filesystem::path> ScriptedDialogs::choose_open_file(const OpenRequest& request) {
  std::unique_lock lock(mutex_);
  json::Value line = filter_line("open", request.filter);
  line["title"] = request.title ? json::Value(*request.title) : json::Value(nullptr);
  log_line(line);
  return next_panel_answer(lock, Panel::kOpen);
}

std::optional<std::filesystem::path> ScriptedDialogs::choose_save_file(const SaveRequest& request) {
  std::unique_lock lock(mutex_);
  json::Value line = filter_line("save", request.filter);
  line["suggested"] = request.suggested;
  log_line(line);
  return next_panel_answer(lock, Panel::kSave);
}

std::vector<FolderRequest> ScriptedDialogs::folder_requests() const {
  std::lock_guard lock(mutex_);
  return folder_requests_;
}

std::vector<YesNoQuestion> ScriptedDialogs::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

// Counts all yes/no questions since construction, not panels, and returns at once if enough were
// asked already. There is no timeout.
void ScriptedDialogs::wait_for_questions(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return questions_.size() >= count; });
}

}  // namespace storloom::platform
