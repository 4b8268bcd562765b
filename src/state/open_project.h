// Opening and closing the project: the only code that puts a ProjectSession into AppState or
// takes one out (besides the practice-project writer, through take_session).
//
// Opening first removes the old temporaries a killed process left in the folder
// (fs::remove_stale_temporaries), then builds the whole new session (canonical root, index,
// durable store, whether the index is complete, the folder watcher), swaps it into AppState and
// only then closes the previous one, outside the lock: a failed open leaves the open project as
// it was and closes what it had made. Then the "storloom-index" thread starts bringing the index in
// step; a thread that cannot start fails the open, with the new project left open without that
// pass. The AppState lock is held only for the swap, never while a session is closed or a thread
// joined. Any thread; two opens at once each build their own session and the later swap wins.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "error/command_error.h"
#include "framework/app.h"
#include "state/app_state.h"
#include "state/index_pass_signal.h"

namespace storloom::state {

// Opens the folder `path` as the open project. Answers the wait for the first pass over the
// index when the index was not complete, else none. `before_install` runs once the new session
// is built, just before it is swapped in (not when the open fails earlier): what must end before
// another project is open (the agents' listener) ends there, and lives on when the open fails.
std::expected<std::optional<IndexPassSignal>, CommandError> open_project(
    const std::shared_ptr<framework::App>& app, AppState& state, std::string_view path,
    const std::function<void()>& before_install = {});

// Test seam: called on the opening thread once the new session is installed, before the one it
// replaced is closed. Null (the default) does nothing; the harness holds an open there.
void set_after_install(std::function<void()> hook);

// Takes the open project out of AppState (if any) and closes it. Fails only with the poisoned
// lock.
std::expected<void, CommandError> take_session(AppState& state);

// Stops and lets go of a session. Never fails.
void close_session(std::unique_ptr<ProjectSession> session);

}  // namespace storloom::state
