// The synchronous readers' hold on the open project: AppState's project lock is taken, the
// session checked, and the work runs with the lock still held, so the open project cannot be
// closed or swapped while it reads. Main thread; the work may take the index lock inside it.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "error/command_error.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::commands {

// A poisoned lock answers the "lost track" failure, no open project the "unavailable" one;
// otherwise whatever `work(session)` answers.
template <class Work>
std::expected<json::Value, CommandError> with_open_session(state::AppState& state, Work&& work) {
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(state::project_poisoned_error());
  const std::unique_ptr<state::ProjectSession>& session = **slot;
  if (!session) return std::unexpected(state::no_project_error());
  return std::forward<Work>(work)(*session);
}

}  // namespace storloom::commands
