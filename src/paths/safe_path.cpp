#include "paths/safe_path.h"

#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

// Whole-component prefix test: "/p/root" holds "/p/root/a" but not "/p/root-old".
bool lies_inside(const stdfs::path& path, const stdfs::path& root) {
  // An empty root would hold every path; it holds none.
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component; it adds nothing to the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The parts of the text that name something below the root, or none when the text must be
// refused. A NUL byte is refused too: the system would cut the name there, so the file reached
// would not be the one the text names.
std::optional<std::vector<std::string_view>> relative_parts(std::string_view normalised) {
  if (normalised.starts_with('/')) return std::nullopt;
  if (normalised.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= normalised.size()) {
    std::size_t slash = normalised.find('/', start);
    if (slash == std::string_view::npos) slash = normalised.size();
    std::string_view part = normalised.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

}  // namespace

CommandError outside_project(std::string_view relative) {
  std::string message = "StorLoom only opens files inside the project, and ";
  message += relative;
  message += " is not one of them.";
  return CommandError(ErrorKind::kPermissionDenied, std::move(message))
      .with_detail("partition", "project");
}

std::expected<stdfs::path, CommandError> resolve_in_project(const stdfs::path& root,
                                                            std::string_view relative) {
  std::string normalised(relative);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  const auto parts = relative_parts(normalised);
  if (!parts) return std::unexpected(outside_project(relative));

  stdfs::path candidate = root;
  for (std::string_view part : *parts) candidate /= stdfs::path(part);

  std::error_code error;
  stdfs::path canonical = stdfs::canonical(candidate, error);
  if (!error) {
    if (lies_inside(canonical, root)) return canonical;
    return std::unexpected(outside_project(relative));
  }

  // The candidate does not resolve (yet): decide by its nearest ancestor that does.
  stdfs::path current = candidate;
  while (true) {
    if (!lies_inside(current, root)) return std::unexpected(outside_project(relative));
    canonical = stdfs::canonical(current, error);
    if (!error) {
      if (lies_inside(canonical, root)) return candidate;
      return std::unexpected(outside_project(relative));
    }
    // A link that does not resolve is never followed, wherever it points.
    if (stdfs::is_symlink(stdfs::symlink_status(current, error))) {
      return std::unexpected(outside_project(relative));
    }
    stdfs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return std::unexpected(outside_project(relative));
    current = std::move(parent);
  }
}

}  // namespace storloom::paths
