// Opening a folder as a project root, and the project's studio agreement file.
//
// Stateless: every function looks at the disk as it is at that moment and may run on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "error/command_error.h"

namespace storloom::paths {

// The folder's canonical path (every link resolved) when it is a folder, else "not-found" (the
// path cannot be resolved; the message ends with root_error_text) or "invalid" (not a folder).
std::expected<std::filesystem::path, CommandError> open_root(const std::filesystem::path& folder);

// The open's look at the project's manifest in the canonical `root`: root_open_error (as for a
// link met on the way, ELOOP) when project.storloom.json is a symbolic link, wherever it leads,
// because no file below a root is read through a link (fs/beneath.h). Nothing there, or anything
// else there, passes.
std::expected<void, CommandError> refuse_linked_manifest(const std::filesystem::path& root);

// The failure of an open of that folder as a project: "StorLoom could not open that project
// folder. " and root_error_text(error), "not-found" with the project root as its subject. Also
// the refusal of a project whose own folders (.storloom, versions) are links leading elsewhere.
CommandError root_open_error(const std::error_code& error);

// The failure of making or opening a folder or file of the project's own below its root:
// root_open_error for a link met on the way (ELOOP, as fs/beneath.h answers it) and for something
// else than a regular file under the name of one of its files (a pipe, a folder:
// fs::is_not_regular), so that a project whose .storloom or versions leads elsewhere or holds such
// a file is refused as an open; CommandError::from_io for anything else.
CommandError below_root_error(const std::error_code& error);

// The sentence that says why a folder could not be opened, chosen by the kind of failure.
std::string_view root_error_text(const std::error_code& error);

// <root>/.storloom/state/studio.json, whose contents belong to the studio link.
std::filesystem::path studio_state_path(const std::filesystem::path& root);
// The same file relative to the root, for the writers below a root (fs/beneath.h).
std::filesystem::path studio_state_relative();
// Whether the studio agreement file is a regular file (links followed); false on any failure.
bool has_studio_state(const std::filesystem::path& root);

}  // namespace storloom::paths
