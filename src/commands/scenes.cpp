#include "commands/scenes.h"

#include <string>
#include <utility>
#include <vector>

#include "framework/command_context.h"
#include "paths/scene_folder.h"
#include "saves/scenes.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> read_scene_command(framework::CommandContext& context) {
  return saves::read_scene(context.state<state::AppState>("state"), context.text("id"));
}

std::expected<json::Value, CommandError> write_scene_command(framework::CommandContext& context) {
  std::vector<paths::DirFile> files;
  for (const json::Value& record : context.list("files")) {
    files.push_back(paths::DirFile{record.at("relative").get<std::string>(), record.at("value")});
  }
  auto receipt = saves::write_scene(context.state<state::AppState>("state"), context.text("id"),
                                    std::move(files), context.optional_text("expectedRevision"));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

}  // namespace storloom::commands
