#include "paths/project_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "json/json.h"
#include "paths/project_root.h"
#include "paths/text_forms.h"

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> read_whole(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<ProjectInfo> read_project_info(const stdfs::path& folder) {
  auto root = open_root(folder);
  if (!root) return std::nullopt;
  std::optional<std::string> text = read_whole(*root / "project.storloom.json");
  if (!text) return std::nullopt;
  auto manifest = json::parse_strict(*text);
  if (!manifest) return std::nullopt;

  ProjectInfo info;
  if (manifest->is_object()) {
    auto id = manifest->find("id");
    if (id != manifest->end() && id->is_string()) info.id = id->get<std::string>();
    auto name = manifest->find("name");
    if (name != manifest->end() && name->is_string()) {
      info.name = std::string(trim_unicode_space(name->get_ref<const std::string&>()));
    }
  }
  if (info.name.empty()) info.name = utf8_lossy(root->filename().native());
  info.studio = has_studio_state(*root);
  return info;
}

}  // namespace storloom::paths
