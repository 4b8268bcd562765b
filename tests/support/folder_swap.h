// The swap a program racing with the code under test makes: a folder moved out of the way and a
// symbolic link to a folder outside the project put at its path, and back again.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace storloom::testing {

class FolderSwap {
 public:
  // `folder` waits as "<name>-held" beside its place while the link to `outside` stands there.
  FolderSwap(std::filesystem::path folder, std::filesystem::path outside)
      : folder_(std::move(folder)),
        held_(folder_.parent_path() / (folder_.filename().native() + "-held")),
        outside_(std::move(outside)) {}
  ~FolderSwap() { put_back(); }
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;

  // Nothing when the link stands already.
  void swap() {
    if (swapped_) return;
    std::error_code error;
    std::filesystem::rename(folder_, held_, error);
    if (error) return;
    std::filesystem::create_directory_symlink(outside_, folder_, error);
    swapped_ = true;
  }

  // Nothing when the folder is in place.
  void put_back() {
    if (!swapped_) return;
    std::error_code error;
    std::filesystem::remove(folder_, error);
    std::filesystem::rename(held_, folder_, error);
    swapped_ = false;
  }

  bool swapped() const { return swapped_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path held_;
  std::filesystem::path outside_;
  bool swapped_ = false;
};

}  // namespace storloom::testing
