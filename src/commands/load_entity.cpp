#include "commands/load_entity.h"

#include <sqlite3.h>

#include <memory>

#include "commands/command_context.h"
#include "fs/revision.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

CommandError entity_gone(std::string_view id) {
  return CommandError(ErrorKind::kNotFound, "That is not in this project any more.")
      .with_detail("subject", json::Value{{"kind", "entity"}, {"id", std::string(id)}});
}

}  // namespace

std::expected<std::string, CommandError> entity_path(state::ProjectIndex& index,
                                                     std::string_view id) {
  auto connection = index.lock();
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2((*connection)->get(), "SELECT path FROM entities WHERE id = ?1", -1, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(entity_gone(id));
  }
  std::unique_ptr<sqlite3_stmt, StatementCloser> statement(raw);
  if (sqlite3_bind_text(raw, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(raw) != SQLITE_ROW) {
    return std::unexpected(entity_gone(id));
  }
  const unsigned char* text = sqlite3_column_text(raw, 0);
  if (text == nullptr) return std::unexpected(entity_gone(id));
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
}

std::expected<json::Value, CommandError> load_entity_command(CommandContext& context) {
  auto& state = context.state<state::AppState>("state");
  const std::string& id = context.text("id");
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(state::project_poisoned_error());
  const std::unique_ptr<state::ProjectSession>& session = **slot;
  if (!session) return std::unexpected(state::no_project_error());
  auto path = entity_path(*session->index(), id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = fs::read_json(session->root(), *path);
  if (!file) return std::unexpected(std::move(file.error()));
  return json::Value{{"revision", std::move(file->revision)}, {"value", std::move(file->value)}};
}

}  // namespace storloom::commands
