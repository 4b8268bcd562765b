// A core without a window for the save tests: an App over a temporary folder with its managed
// states, a project folder with a real index seated as the open project, calls through the real
// dispatcher, and reads of the index's rows.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/invoke.h"
#include "fs/file_ops.h"
#include "json/json.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace storloom::testing {

class SaveFixture {
 public:
  SaveFixture();

  state::AppState& app_state();
  // Seats a new project folder (with a real index) as the open project; answers its root.
  std::filesystem::path seat_project(std::string_view name = "project");
  const std::filesystem::path& root() const { return root_; }
  std::shared_ptr<index::ProjectIndex> index();

  // Dispatches and waits for the one response.
  framework::Response call(std::string_view command, json::Value args);
  // Dispatches without waiting.
  std::future<framework::Response> start(std::string_view command, json::Value args);

  // The answer parsed; fails the test when the call was refused.
  static json::Value ok(const framework::Response& response);
  // The failure; fails the test when the call was answered.
  static json::Value error(const framework::Response& response);

  // The text of the first column of every row `sql` answers (one text parameter, ?1).
  std::vector<std::string> column(std::string_view sql, std::string_view parameter = "");

  // Every entry below the project root (the index's cache folder left out) with its bytes.
  std::map<std::string, std::string> files() const;

 private:
  TempDir temp_;
  std::shared_ptr<framework::App> app_;
  std::filesystem::path root_;
};

// The token of a file.
std::string token_of(const std::filesystem::path& path);

// A coarse file clock: a replacing rename leaves the new file with the replaced file's
// modification time, as a kernel whose clock did not tick between two writes does.
class CoarseClockOps : public fs::FileOps {
 public:
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
};

}  // namespace storloom::testing
