/*
 * Holds the checks on paths and texts coming from the studio, the refusals that go with them, and
 * two helpers that work on the disk. check_project_file applies the name rule before it resolves
 * anything under the root. The helpers resolve their path as well but do not apply the name rule,
 * so that stays with the caller.
 */
#include "studio/project_files.h"

#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "paths/safe_path.h"

namespace storloom::studio {
namespace {

json::Value one_issue(std::string_view path, const char* message) {
  return json::Value::array({json::Value{{"message", message}, {"path", std::string(path)}}});
}

}  // namespace

CommandError refuse_non_project_file(std::string_view path) {
  return CommandError(ErrorKind::kInvalid, "StorLoom will not touch " + std::string(path) +
                                               ", because it is not part of a project. Nothing "
                                               "was changed.")
      .with_detail("issues", one_issue(path, "not a file of a project"));
}

std::expected<std::filesystem::path, CommandError> check_project_file(
    const std::filesystem::path& root, std::string_view path) {
  if (!is_project_file(path)) return std::unexpected(refuse_non_project_file(path));
  return paths::resolve_in_project(root, path);
}

std::expected<void, CommandError> require_json_text(std::string_view path, std::string_view text) {
  // Only the verdict counts: the parsed value is dropped and the caller goes on with the text as
  // it came.
  if (json::parse_strict(text)) return {};
  return std::unexpected(
      CommandError(ErrorKind::kInvalid,
                   "StorLoom cannot write " + std::string(path) +
                       ", because what came from your studio is not a project file it can read. "
                       "Nothing was changed.")
          .with_detail("issues", one_issue(path, "not JSON")));
}

CommandError named_twice(std::string_view path) {
  return CommandError(ErrorKind::kInvalid, "StorLoom was asked to change " + std::string(path) +
                                               " twice at once, so nothing was changed.")
      .with_detail("issues", one_issue(path, "named twice"));
}

std::expected<std::optional<std::string>, CommandError> current_oid_at(
    const std::filesystem::path& root, std::string_view path) {
  auto file = paths::resolve_in_project(root, path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Absence is learned from the open itself and the hash is taken from the same descriptor, so no
  // gap lies between a check and the read.
  auto opened = fs::open_regular(*file);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(CommandError::from_io(opened.error()));
  }
  return crypto::sha256_descriptor_hex(opened->fd.get());
}

void remove_empty_parents(const std::filesystem::path& root, std::string_view path) {
  // The ends of the first k segments, for k = n - 1 down to 2.
  std::vector<std::size_t> ends;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    ends.push_back(slash);
  }
  // For "a/b/c/d.json" the ends are 1, 3 and 5, so k = 3 tries "a/b/c", k = 2 tries "a/b", and "a"
  // stays. A path with one slash or none skips the loop. Stopping at 2 also keeps the unsigned k
  // from wrapping.
  for (std::size_t k = ends.size(); k >= 2; --k) {
    auto folder = paths::resolve_in_project(root, path.substr(0, ends[k - 1]));
    // Giving up is silent, as the caller gets no result. A folder that stays keeps its parent from
    // being empty, so trying further up would be pointless.
    if (!folder) return;
    // rmdir removes only an empty folder, never a file or a link.
    if (::rmdir(folder->c_str()) != 0) return;
  }
}

}  // namespace storloom::studio
