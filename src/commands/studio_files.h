// The studio commands over project files: the agreement record, the local changes since it, the
// texts to send, the guarded apply and the clone into a new folder. None speaks to a server.
//
// Locks: read, changes and read files keep AppState's project lock until their answer is built.
// Apply runs on the main thread and takes state::WRITE_LOCK, then AppState's project lock,
// and holds both until the agreement is written (the index lock per file inside); its events go
// out after both are released. Clone runs on the pool and takes no lock.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The open project's agreement, or null.
std::expected<json::Value, CommandError> studio_read_command(CommandContext& context);
// {paths?}: null without an agreement, else {changes}.
std::expected<json::Value, CommandError> studio_changes_command(CommandContext& context);
// {paths}: {files: [{path, text, oid}]}.
std::expected<json::Value, CommandError> studio_read_files_command(CommandContext& context);
// {write?, remove?, agree?, forget?}: {written, removed, skipped}.
std::expected<json::Value, CommandError> studio_apply_command(CommandContext& context);
// {server, projectId, files, agree}: {path} or null.
std::expected<json::Value, CommandError> studio_clone_command(CommandContext& context);

}  // namespace storloom::commands
