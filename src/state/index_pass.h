// The "storloom-index" thread of an open: it brings the new session's index in step with the
// folder (a full rebuild or a catch-up, see index/reconcile.h) and then tells the window with
// storloom://index-updated {at}, unless the pass stopped at the closing flag or a catch-up found
// nothing to do. A pass that fails (also when the database fails while a file is read: see
// ingest_batch_locked) is logged and run again after a pause, as index::ingest::attempt_again
// schedules it; when the last attempt fails too, the window hears storloom://index-updated
// {at, error} with the failure's wire object (CommandError::to_value), unless the project is
// closing, which also ends a pause at once. The thread lets go of the completion signal's sending
// side when its work ends, whatever the outcome, so a waiting open always wakes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <thread>

#include "error/command_error.h"
#include "framework/app.h"
#include "index/index_ops.h"
#include "index/project_index.h"
#include "state/index_pass_signal.h"

namespace storloom::state {

inline constexpr const char* kCannotStartReading = "StorLoom could not start reading this project.";

// Starts the thread; one that cannot be started answers "internal" kCannotStartReading with the
// system's error as "cause" (the sender is then let go at once).
std::expected<std::thread, CommandError> start_index_pass(
    std::shared_ptr<framework::App> app, std::filesystem::path root,
    std::shared_ptr<index::ProjectIndex> index, IndexPassSender sender);

// How many times the thread runs a pass that fails.
inline constexpr int kIndexPassAttempts = index::ingest::kAttemptsOnFailure;

// The thread's work, on the calling thread.
void run_index_pass(framework::App& app, const std::filesystem::path& root,
                    index::ProjectIndex& index,
                    const index::ingest::AttemptSettings& attempts = {});

}  // namespace storloom::state
