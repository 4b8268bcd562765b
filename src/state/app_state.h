// AppState: the shell's shared state: the open project's slot and the studio-connection flag.
//
// `project` guards the open ProjectSession (null: none). It is held only to look at or swap the
// session, never while another lock is taken (storloom_load_entity alone keeps it across its
// index lookup), and a session is never dropped under it. A holder that leaves by an exception
// poisons it for the life of the process; later users get "StorLoom lost track of the open
// project. Restart StorLoom.". `connected` is read and written without the lock.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error/command_error.h"
#include "state/poisonable_mutex.h"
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
  std::shared_ptr<ProjectIndex> index;
};

// Copies the root and one more index handle out of the open session. Any thread.
std::expected<ProjectAccess, CommandError> require_project(AppState& state);

// The "id" text of the open project's manifest, read while the project lock is held; none for a
// poisoned lock, no open project, a manifest that cannot be read, or an id that is no text.
std::optional<std::string> open_project_id(AppState& state);

}  // namespace storloom::state

namespace storloom::commands {

// The open project's root as text (bytes that are not UTF-8 become U+FFFD); the empty text with
// no project or a poisoned lock. Never fails.
std::string project_path(state::AppState& state);

}  // namespace storloom::commands
