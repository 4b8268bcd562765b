/*
 * Hands entity saves, deletions and page arrangements to the saves layer with the shared
 * application state and an optional expected revision. Each command passes a failure on unchanged;
 * saving and arranging answer with a serialized receipt, deleting with null.
 */
#include "commands/entities.h"

#include <utility>

#include "framework/command_context.h"
#include "saves/entities.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> save_entity_command(framework::CommandContext& context) {
  auto receipt = saves::save_entity(context.state<state::AppState>("state"), context.json("entity"),
                                    context.optional_text("expectedRevision"));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

std::expected<json::Value, CommandError> delete_entity_command(framework::CommandContext& context) {
  auto deleted = saves::delete_entity(context.state<state::AppState>("state"), context.text("id"),
                                      context.optional_text("expectedRevision"));
  // A deletion has no receipt to return, so success is told from failure by the null value below
  // against the error here.
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> arrange_page_command(framework::CommandContext& context) {
  auto receipt =
      saves::arrange_page(context.state<state::AppState>("state"), context.text("template"),
                          context.text_list("entities"), context.optional_text("expectedRevision"));
  // The receipt may be read only after this check, because a failed result holds an error instead.
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

}  // namespace storloom::commands
