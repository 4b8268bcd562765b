/*
 * Reads a project's name, id and studio flag straight from disk, with the folder's own name
 * standing in when the manifest gives none.
 */
#include "paths/project_info.h"

#include "fs/beneath.h"
#include "json/json.h"
#include "paths/project_files.h"
#include "paths/project_root.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::paths {
namespace stdfs = std::filesystem;

std::optional<ProjectInfo> read_project_info(const stdfs::path& folder) {
  auto root = open_root(folder);
  if (!root) return std::nullopt;
  auto text = fs::read_regular_beneath(*root, kManifestPath);
  if (!text) return std::nullopt;
  auto manifest = json::parse_strict(*text);
  if (!manifest) return std::nullopt;

  ProjectInfo info;
  // A manifest that parses but is not an object still yields an answer, with no id and the
  // folder's name.
  if (manifest->is_object()) {
    auto id = manifest->find("id");
    if (id != manifest->end() && id->is_string()) info.id = id->get<std::string>();
    auto name = manifest->find("name");
    if (name != manifest->end() && name->is_string()) {
      info.name = std::string(text::trim_white_space(name->get_ref<const std::string&>()));
    }
  }
  // Also reached when the name was only white space. The root is canonical, so a folder opened
  // through a link shows the name of the link's target.
  if (info.name.empty()) info.name = text::utf8_lossy(root->filename().native());
  info.studio = has_studio_state(*root);
  return info;
}

}  // namespace storloom::paths
