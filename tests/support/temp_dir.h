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

}  // namespace storloom::testing
