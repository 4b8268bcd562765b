// The walk over a project folder, the rules of its two walks here, and the project-relative form
// of a path.
//
// A walk never follows symbolic links and lists regular files only (links, pipes, sockets and
// device nodes are left out silently). A name that is not valid UTF-8 cannot travel to the window
// as text, so a walk leaves it out (a folder so named with everything below it) and logs every
// such name in one line per walk. Everything else a walk leaves out, and what it does with what it
// cannot read, is its WalkRule. The two walks here differ on purpose (callers rely on it):
//  - list_project_files skips every name beginning "." and the top-level "versions" and answers
//    in the order the folder reads yield;
//  - files_under lists hidden names (only .storloom/cache is left out) and answers sorted by
//    bytes.
// A folder or an entry that is not there (any more) when the walk comes to it is gone: a walk of
// a project that changes meanwhile lists what it found still there.
// Stateless and lock-free: the index thread, the watcher and the versions scan call them from
// their own threads. A failure is the whole answer: callers never see a partial list.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"

namespace storloom::paths {

// What a walk leaves out beyond links, pipes, sockets, device nodes and names that are not UTF-8,
// and what it does with a folder or an entry it cannot read.
struct WalkRule {
  enum class Unreadable {
    // A folder or an entry that is not there (any more) is gone and left out; any other failure
    // fails the walk.
    kFails,
    // Left out silently: a folder that cannot be opened, the rest of one that cannot be read
    // on, an entry that cannot be looked at. The walk never fails.
    kLeftOut,
  };
  // Project-relative paths left out with everything below them.
  std::span<const std::string_view> paths;
  // Names left out wherever they are; none when null.
  bool (*skips_name)(std::string_view name) = nullptr;
  // skips_name reads the names of regular files only: a folder so named is walked.
  bool files_only = false;
  // A backslash in a name reads as "/" in its project-relative path.
  bool backslash_as_slash = false;
  Unreadable unreadable = Unreadable::kFails;
};

// Appends to `out` every file below the absolute `folder` by `rule`, as project-relative paths
// (`relative` is the folder's own, "" for the root), in the order the folder reads yield, a
// folder's files where its entry comes. Logs the names left out as not UTF-8 in one line.
std::expected<void, CommandError> walk_folder(const std::filesystem::path& folder,
                                              const std::string& relative, const WalkRule& rule,
                                              std::vector<std::string>& out);

// Every file of the project (all kinds) as project-relative paths, unsorted.
std::expected<std::vector<std::string>, CommandError> list_project_files(
    const std::filesystem::path& root);

// Every file below the project folder `folder` (project-relative), sorted by bytes; an empty list
// when the folder cannot be looked at.
std::expected<std::vector<std::string>, CommandError> files_under(const std::filesystem::path& root,
                                                                  std::string_view folder);
// The walk of files_under over the absolute folder `dir`; nothing for a folder outside `root`.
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
