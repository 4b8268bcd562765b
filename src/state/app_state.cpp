/*
 * Reaches the open project's slot under its lock, to swap the session or to copy facts out of it.
 * Callers that get an expected result can tell a poisoned lock from the other cases, while the id
 * and path lookups fold both a poisoned lock and an empty slot into an empty answer.
 */
#include "state/app_state.h"

#include <utility>

#include "paths/project_io.h"
#include "text/utf8.h"

namespace storloom::state {

CommandError project_poisoned_error() {
  return CommandError(ErrorKind::kInternal, kProjectPoisoned);
}

CommandError no_project_error() { return CommandError::unavailable("project", kNoProjectOpen); }

std::expected<std::unique_ptr<ProjectSession>, CommandError> AppState::replace_session(
    std::unique_ptr<ProjectSession> session) {
  auto slot = project.lock();
  if (!slot) return std::unexpected(project_poisoned_error());
  // After the swap the parameter holds the old session, and returning it leaves its destruction to
  // the caller, outside the lock.
  std::swap(**slot, session);
  return session;
}

std::expected<ProjectAccess, CommandError> require_project(AppState& state) {
  return with_open_session(
      state, [](ProjectSession& session) -> std::expected<ProjectAccess, CommandError> {
        // The index handle is shared, so it stays usable after the session is replaced.
        return ProjectAccess{session.root(), session.index()};
      });
}

std::expected<std::optional<std::filesystem::path>, CommandError> open_root(AppState& state) {
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(project_poisoned_error());
  if (const std::unique_ptr<ProjectSession>& session = **slot) return session->root();
  return std::nullopt;
}

std::optional<std::string> open_project_id(AppState& state) {
  auto slot = state.project.lock();
  // The lock result is tested first, since the slot can be looked into only when the lock was
  // obtained.
  if (!slot || !**slot) return std::nullopt;
  auto file = paths::read_json((**slot)->root(), "project.storloom.json");
  if (!file || !file->value.is_object()) return std::nullopt;
  auto id = file->value.find("id");
  if (id == file->value.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string project_path(AppState& state) {
  std::string root;
  {
    // Only the copy happens under the lock; the conversion to UTF-8 runs after its release.
    auto slot = state.project.lock();
    if (!slot || !**slot) return {};
    root = (**slot)->root().native();
  }
  return text::utf8_lossy(root);
}

}  // namespace storloom::state
