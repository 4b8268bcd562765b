// Folder helpers: a listing stream that closes itself, and whether a path names a folder.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>

namespace storloom::fs {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
// An open listing (opendir, fdopendir); closing it closes the descriptor it was made from.
using OpenDir = std::unique_ptr<DIR, DirCloser>;

// Whether `path` names a folder, links followed; false when it cannot be looked at.
bool is_folder(const std::filesystem::path& path);

}  // namespace storloom::fs
