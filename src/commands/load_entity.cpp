/*
 * Answers an entity's revision and value in two steps under the open project's lock: the index
 * turns the id into a path, then the file at that path is read. A failure in either step is passed
 * on unchanged.
 */
#include "commands/load_entity.h"

#include <string>
#include <utility>

#include "framework/command_context.h"
#include "paths/project_io.h"
#include "saves/entities.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> load_entity_command(framework::CommandContext& context) {
  const std::string& id = context.text("id");
  return state::with_open_session(
      context.state<state::AppState>("state"),
      [&](state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        auto path = saves::entity_path(*session.index(), id);
        if (!path) return std::unexpected(std::move(path.error()));
        auto file = paths::read_json(session.root(), *path);
        if (!file) return std::unexpected(std::move(file.error()));
        // Revision and value come from the same read, so they belong together.
        return json::Value{{"revision", std::move(file->revision)},
                           {"value", std::move(file->value)}};
      });
}

}  // namespace storloom::commands
