// The two walks over a project folder and the project-relative form of a path.
//
// Both walks never follow symbolic links, list regular files only (pipes, sockets and device
// nodes are left out silently) and skip the atomic writer's temporary files. A name that is not
// valid UTF-8 cannot travel to the window as text, so both leave it out (a folder so named with
// everything below it) and log every such name in one line per walk. They differ on purpose
// (callers rely on it):
//  - list_project_files skips every name beginning "." and the top-level "versions", answers in
//    the order the folder reads yield, and treats a folder that vanishes as empty;
//  - files_under lists hidden names (only .storloom/cache is left out), answers sorted by bytes,
//    and fails when a folder vanishes during the walk.
// Stateless and lock-free: the index thread, the watcher and the versions scan call them from
// their own threads. A failure is the whole answer: callers never see a partial list.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"

namespace storloom::paths {

// Every file of the project (all kinds) as project-relative paths, unsorted.
std::expected<std::vector<std::string>, CommandError> list_project_files(
    const std::filesystem::path& root);
// The recursive step of list_project_files: reads root/prefix ("" for the root).
std::expected<void, CommandError> collect_project_files(const std::filesystem::path& root,
                                                        const std::string& prefix,
                                                        std::vector<std::string>& out);

// Every file below the project folder `folder` (project-relative), sorted by bytes; an empty list
// when the folder cannot be looked at.
std::expected<std::vector<std::string>, CommandError> files_under(const std::filesystem::path& root,
                                                                  std::string_view folder);
// The recursive step of files_under over the absolute folder `dir`.
std::expected<void, CommandError> collect_files(const std::filesystem::path& root,
                                                const std::filesystem::path& dir,
                                                std::vector<std::string>& out);

// The project-relative form ("/" separators, the names' own bytes) of an absolute path below
// `root`, compared whole component by component; "" for the root itself; none outside it. Not
// necessarily UTF-8: callers that hand it on as text check it with UndecodableNames.
std::optional<std::string> project_relative(const std::filesystem::path& root,
                                            const std::filesystem::path& path);

// The paths one walk (or one batch of paths) leaves out because they are not valid UTF-8.
// Belongs to one walk on one thread.
class UndecodableNames {
 public:
  // Whether `path` is valid UTF-8; when it is not, it is noted and the caller leaves it out.
  bool accept(std::string_view path);
  // One warning naming every path noted (invalid bytes replaced by U+FFFD); nothing when none.
  void log() const;
  // The noted paths, invalid bytes replaced.
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

}  // namespace storloom::paths
