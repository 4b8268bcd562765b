/*
 * Passes document loads and saves from the command arguments to the saves layer, using the shared
 * application state. Loading returns that layer's result unchanged, while saving unwraps a receipt
 * first.
 */
#include "commands/documents.h"

#include <utility>

#include "framework/command_context.h"
#include "saves/documents.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> load_doc_command(framework::CommandContext& context) {
  return saves::load_doc(context.state<state::AppState>("state"), context.text("id"));
}

std::expected<json::Value, CommandError> save_doc_command(framework::CommandContext& context) {
  auto receipt = saves::save_doc(context.state<state::AppState>("state"), context.json("document"),
                                 context.optional_text("expectedRevision"));
  // On failure the error is passed on as it came, and no receipt is serialized.
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

}  // namespace storloom::commands
