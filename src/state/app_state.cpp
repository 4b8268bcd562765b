#include "state/app_state.h"

#include <unicode/utf8.h>

#include <utility>

#include "paths/project_io.h"

namespace storloom::state {

CommandError project_poisoned_error() {
  return CommandError(ErrorKind::kInternal, kProjectPoisoned);
}

CommandError no_project_error() { return CommandError::unavailable("project", kNoProjectOpen); }

std::expected<std::unique_ptr<ProjectSession>, CommandError> AppState::replace_session(
    std::unique_ptr<ProjectSession> session) {
  auto slot = project.lock();
  if (!slot) return std::unexpected(project_poisoned_error());
  std::swap(**slot, session);
  return session;
}

std::expected<ProjectAccess, CommandError> require_project(AppState& state) {
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(project_poisoned_error());
  const std::unique_ptr<ProjectSession>& session = **slot;
  if (!session) return std::unexpected(no_project_error());
  return ProjectAccess{session->root(), session->index()};
}

std::optional<std::string> open_project_id(AppState& state) {
  auto slot = state.project.lock();
  if (!slot || !**slot) return std::nullopt;
  auto file = paths::read_json((**slot)->root(), "project.storloom.json");
  if (!file || !file->value.is_object()) return std::nullopt;
  auto id = file->value.find("id");
  if (id == file->value.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

namespace {

std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t at = 0;
  while (at < length) {
    int32_t start = at;
    UChar32 c;
    U8_NEXT(data, at, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
  }
  return out;
}

}  // namespace

std::string project_path(AppState& state) {
  std::string root;
  {
    auto slot = state.project.lock();
    if (!slot || !**slot) return {};
    root = (**slot)->root().native();
  }
  return lossy_utf8(root);
}

}  // namespace storloom::state
