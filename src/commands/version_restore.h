// storloom_vcs_restore, storloom_revert_unit and storloom_vcs_bring_back_before_restore: the
// three commands that put project files back from the versions store, all through
// versions::operations::write_restore.
//
// Locks: each copies the project out with state::require_project (AppState is released there),
// then holds state::WRITE_LOCK until its answer is built. None takes the index lock or
// AppState's while it holds the write lock; the folder watcher brings the index along.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {refused, restored, unchanged}.
std::expected<json::Value, CommandError> restore_command(framework::CommandContext& context);
// Null.
std::expected<json::Value, CommandError> revert_unit_command(framework::CommandContext& context);
// {kept, restored}.
std::expected<json::Value, CommandError> bring_back_command(framework::CommandContext& context);

}  // namespace storloom::commands
