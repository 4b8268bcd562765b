/*
 * Makes a fresh folder under the system's temporary path, fills and reads files below it, and
 * deletes the whole tree when the object goes. link_out_of_project builds inside such a folder, so
 * what it makes is removed along with it.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace storloom::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "storloom-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so pattern holds the real folder name from
  // here on.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

LinkedOut link_out_of_project(const TempDir& dir, std::string_view link, bool to_folder) {
  LinkedOut out{dir.path() / "project", dir.path() / "outside"};
  std::filesystem::create_directories(out.outside);
  const std::filesystem::path at = out.root / link;
  std::filesystem::create_directories(at.parent_path());
  // A link's target need not exist: nothing creates "made", so without to_folder the link dangles.
  std::filesystem::create_symlink(to_folder ? out.outside : out.outside / "made", at);
  return out;
}

}  // namespace storloom::testing
