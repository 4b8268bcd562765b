// A temporary folder for one test, removed with everything below it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace storloom::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's canonical path (no symbolic links in it).
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder, creating its parents; answers its path.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const;
  // The whole contents of a file.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

// A folder "project" below `dir` whose entry `link` (its parents made) is a symbolic link to the
// empty folder "outside" beside it or, without `to_folder`, to a name missing in that folder.
struct LinkedOut {
  std::filesystem::path root;
  std::filesystem::path outside;
};
LinkedOut link_out_of_project(const TempDir& dir, std::string_view link, bool to_folder);

}  // namespace storloom::testing
