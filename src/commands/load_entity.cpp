#include "commands/load_entity.h"

#include <memory>

#include "framework/command_context.h"
#include "paths/project_io.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

CommandError entity_gone(std::string_view id) {
  return CommandError(ErrorKind::kNotFound, "That is not in this project any more.")
      .with_detail("subject", json::Value{{"kind", "entity"}, {"id", std::string(id)}});
}

}  // namespace

std::expected<std::string, CommandError> entity_path(index::ProjectIndex& index,
                                                     std::string_view id) {
  auto database = index.lock();
  if (!database) return std::unexpected(std::move(database.error()));
  auto statement = (*database)->prepare("SELECT path FROM entities WHERE id = ?1");
  if (!statement) return std::unexpected(entity_gone(id));
  statement->bind(1, id);
  auto row = statement->step();
  if (!row || !*row || statement->is_null(0)) return std::unexpected(entity_gone(id));
  return statement->text(0);
}

std::expected<json::Value, CommandError> load_entity_command(framework::CommandContext& context) {
  auto& state = context.state<state::AppState>("state");
  const std::string& id = context.text("id");
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(state::project_poisoned_error());
  const std::unique_ptr<state::ProjectSession>& session = **slot;
  if (!session) return std::unexpected(state::no_project_error());
  auto path = entity_path(*session->index(), id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = paths::read_json(session->root(), *path);
  if (!file) return std::unexpected(std::move(file.error()));
  return json::Value{{"revision", std::move(file->revision)}, {"value", std::move(file->value)}};
}

}  // namespace storloom::commands
