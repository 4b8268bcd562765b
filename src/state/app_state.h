// AppState: the shell's shared state: the open project's slot and the studio-connection flag.
//
// `project` guards the open ProjectSession (null: none). Most commands hold it only to look at or
// copy out of the session; the ones that work on the project's own files under it (the take
// commands, storloom_load_entity's index lookup) keep it for their body, so the project cannot
// change under them. A session is never dropped under it. A holder that leaves by an exception
// poisons it for the life of the process; later users get "StorLoom lost track of the open
// project. Restart StorLoom.". `connected` is read and written without the lock.
//
// Lock order, for every lock that is ever held together with another:
//   1. state::WRITE_LOCK (never taken by the take commands);
//   2. AppState's project lock (storloom_studio_apply holds it under the write lock, on the main
//      thread, until the agreement is written);
//   3. then one of: the project's index lock (ProjectIndex), the durable store's lock, the asset
//      scope's lock (framework::AssetScope: storloom_audio_stream_url allows its take under it).
// A lock is never taken while one that comes after it is held.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error/command_error.h"
#include "error/poisonable_mutex.h"
#include "state/project_session.h"

namespace storloom::state {

inline constexpr const char* kProjectPoisoned =
    "StorLoom lost track of the open project. Restart StorLoom.";
inline constexpr const char* kNoProjectOpen =
    "No project is open yet. Choose a project folder to get started.";

class AppState {
 public:
  PoisonableMutex<std::unique_ptr<ProjectSession>> project;
  std::atomic<bool> connected{true};

  // Puts `session` (or none) in the slot and hands back the one it replaces, for the caller to
  // drop after the lock is released. A poisoned slot answers the "lost track" failure and keeps
  // `session` out of it (it is dropped by the caller too).
  std::expected<std::unique_ptr<ProjectSession>, CommandError> replace_session(
      std::unique_ptr<ProjectSession> session);
};

// The "internal" failure of a poisoned project lock and the "unavailable" one of no open project,
// for the commands that keep the lock themselves.
CommandError project_poisoned_error();
CommandError no_project_error();

// What a command needs of the open project, copied out so that AppState is released at once.
struct ProjectAccess {
  std::filesystem::path root;
  std::shared_ptr<index::ProjectIndex> index;
};

// Copies the root and one more index handle out of the open session. Any thread.
std::expected<ProjectAccess, CommandError> require_project(AppState& state);

// The open project's root, copied out; none when no project is open. Only a poisoned lock fails.
std::expected<std::optional<std::filesystem::path>, CommandError> open_root(AppState& state);

// The "id" text of the open project's manifest, read while the project lock is held; none for a
// poisoned lock, no open project, a manifest that cannot be read, or an id that is no text.
std::optional<std::string> open_project_id(AppState& state);

// Runs `work(session)` on the open session while the project lock is held, and answers what it
// answers; the lock's two refusals otherwise. The one way code that works on the open session
// takes the lock (with_open_project below and commands' with_open_project and with_store go
// through it).
template <class Work>
auto with_open_session(AppState& state, Work&& work)
    -> decltype(work(std::declval<ProjectSession&>())) {
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(project_poisoned_error());
  const auto& session = **slot;
  if (!session) return std::unexpected(no_project_error());
  return work(*session);
}

// The same with the open project's root: for commands that work on the project's files.
template <class Work>
auto with_open_project(AppState& state, Work&& work) -> decltype(work(std::filesystem::path())) {
  return with_open_session(state, [&](ProjectSession& session) { return work(session.root()); });
}

// The open project's root as text (bytes that are not UTF-8 become U+FFFD); the empty text with
// no project or a poisoned lock. Never fails.
std::string project_path(AppState& state);

}  // namespace storloom::state
