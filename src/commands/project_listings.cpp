#include "commands/project_listings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "framework/command_context.h"
#include "fs/regular_file.h"
#include "paths/project_files.h"
#include "paths/project_walks.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

std::expected<std::vector<std::string>, CommandError> project_json_paths(
    const std::filesystem::path& root) {
  auto listed = paths::list_project_files(root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::erase_if(*listed,
                [](const std::string& path) { return !paths::is_project_json_file(path); });
  return std::move(*listed);
}

}  // namespace

std::expected<json::Value, CommandError> project_files_command(framework::CommandContext& context) {
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [](const std::filesystem::path& root) -> std::expected<json::Value, CommandError> {
        auto paths = project_json_paths(root);
        if (!paths) return std::unexpected(std::move(paths.error()));
        std::vector<std::pair<std::string, json::Value>> items;
        for (const std::string& path : *paths) {
          auto bytes = fs::read_regular(root / path);
          if (!bytes) return std::unexpected(CommandError::from_io(bytes.error()));
          auto value = json::parse_strict(*bytes);
          if (!value) {
            return std::unexpected(
                CommandError(ErrorKind::kInvalid, "StorLoom could not read " + path +
                                                      ". This project may have been edited "
                                                      "outside StorLoom.")
                    .with_detail("issues", json::Value::array()));
          }
          items.emplace_back(path, std::move(*value));
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        json::Value answer = json::Value::array();
        for (auto& [path, value] : items) {
          answer.push_back(json::Value{{"path", path}, {"value", std::move(value)}});
        }
        return answer;
      });
}

std::expected<json::Value, CommandError> project_paths_command(framework::CommandContext& context) {
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [](const std::filesystem::path& root) -> std::expected<json::Value, CommandError> {
        auto paths = project_json_paths(root);
        if (!paths) return std::unexpected(std::move(paths.error()));
        std::sort(paths->begin(), paths->end());
        json::Value answer = json::Value::array();
        for (const std::string& path : *paths) answer.push_back(path);
        return answer;
      });
}

}  // namespace storloom::commands
