/*
 * Turns the window's template requests into calls on the pages functions and shapes the results as
 * JSON, passing failures on as they come. The two commands that only read the open project work
 * inside a with_open_project callback, so they use the session only there. Saving and deleting
 * first take their own copy of the project, then the write lock, and keep that guard until they
 * return. Collecting templates from other projects goes through the recent list and skips the open
 * one.
 */
#include "commands/templates.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "commands/open_project_lock.h"
#include "framework/command_context.h"
#include "pages/templates.h"
#include "settings/recent_projects.h"
#include "state/app_state.h"
#include "state/write_lock.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using Answer = std::expected<json::Value, CommandError>;

}  // namespace

Answer templates_list_command(framework::CommandContext& context) {
  return with_open_project(context, [](const state::ProjectSession& session) -> Answer {
    auto templates = pages::list_templates(session.root());
    if (!templates) return std::unexpected(std::move(templates.error()));
    return json::Value(std::move(*templates));
  });
}

Answer template_sources_command(framework::CommandContext& context) {
  // With a poisoned lock the open project's own templates are offered too, nothing worse.
  auto open = state::open_root(context.state<state::AppState>("state"));
  // A failed lookup ends up as nullopt, which leaves the loop below with no folder to skip.
  const std::optional<stdfs::path> open_root = open ? std::move(*open) : std::nullopt;
  auto recent = settings::refresh_recent_projects(context.app());
  if (!recent) return std::unexpected(std::move(recent.error()));

  json::Value answer = json::Value::array();
  for (const settings::RecentProject& project : *recent) {
    const stdfs::path folder(project.path);
    // Path equality compares spelling without touching the disk, so the open project is recognised
    // only when the recent list writes its folder the same way.
    if (open_root && folder == *open_root) continue;
    std::vector<json::Value> templates = pages::templates_to_copy(folder);
    // A project without templates gets no entry, so the answer may be an empty array but never
    // holds an empty group.
    if (templates.empty()) continue;
    answer.push_back(json::Value{{"project", project.name}, {"templates", std::move(templates)}});
  }
  return answer;
}

Answer template_save_command(framework::CommandContext& context) {
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  // The guard lives to the end of the body, so the receipt is also serialized under the lock.
  auto held = state::hold_write_lock();
  auto receipt = pages::save_template(project->root, context.json("template"),
                                      context.optional_text("expectedRevision"));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

Answer template_delete_command(framework::CommandContext& context) {
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  if (auto deleted = pages::delete_template(project->root, context.text("id")); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  // This becomes a JSON null held as the value, which is a success and not an error.
  return nullptr;
}

Answer template_uses_command(framework::CommandContext& context) {
  return with_open_project(context, [](const state::ProjectSession& session) -> Answer {
    auto counts = pages::count_template_uses(session.root());
    if (!counts) return std::unexpected(std::move(counts.error()));
    // Starting from an object makes an empty count answer {}, where a default-constructed value
    // would be null.
    json::Value answer = json::Value::object();
    for (const auto& [id, count] : *counts) answer[id] = count;
    return answer;
  });
}

}  // namespace storloom::commands
