/*
 * Judges plugin ids, file paths and program commands as text alone, and builds the errors that
 * name them. An id has to pass is_plugin_id before plugin_folder joins it to a folder. A file path
 * goes through normalize_plugin_path first and then join_inside, which tests the components again
 * instead of relying on that order. classify_program sends any command with a separator through
 * the same path rule.
 */
#include "plugins/identity.h"

#include <vector>

#include "text/white_space.h"

namespace storloom::plugins {
namespace {

bool is_label_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Non-empty runs of a-z and 0-9, joined by single hyphens.
bool is_label(std::string_view label) {
  // An empty label is refused first, since front() and back() need at least one character.
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  char previous = '\0';
  for (char c : label) {
    if (c == '-') {
      if (previous == '-') return false;
    } else if (!is_label_character(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

}  // namespace

bool is_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = id.find('.', start);
    // Two dots in a row or a dot at either end give an empty label, which is_label refuses: "a..b"
    // fails at its second label.
    const std::string_view label =
        id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_label(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

CommandError not_installed_error(std::string_view id) {
  return CommandError(ErrorKind::kNotFound, "That plugin is not installed on this computer.")
      .with_detail("subject", json::Value{{"kind", "extension"}, {"id", std::string(id)}});
}

std::expected<std::filesystem::path, CommandError> plugin_folder(
    const std::filesystem::path& plugins_folder, std::string_view id) {
  // An id that passes has no slash and cannot be "..", so the join below adds exactly one folder
  // name.
  if (!is_plugin_id(id) || id == kSecretsFileName) {
    return std::unexpected(not_installed_error(id));
  }
  return plugins_folder / std::string(id);
}

std::optional<std::string> normalize_plugin_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!path.empty() && path.front() == '/') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 0;
  // The last segment sets start to size + 1, which ends the loop. With start equal to size, as
  // after "a/", substr is still valid and gives an empty segment, which is skipped. So "a//./b/"
  // becomes "a/b".
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    // ".." is refused even where it would stay inside, as in "a/../b".
    if (segment == ".." || segment.find(':') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> join_inside(const std::filesystem::path& base,
                                                 std::string_view normalized) {
  const std::filesystem::path relative{std::string(normalized)};
  if (relative.empty() || relative.has_root_path()) return std::nullopt;
  for (const auto& part : relative) {
    const auto& text = part.native();
    // A trailing slash shows up as an empty last component, so "a/" is refused here, though
    // normalize_plugin_path would have dropped the slash.
    if (text.empty() || text == "." || text == "..") return std::nullopt;
  }
  return base / relative;
}

ProgramKind classify_program(std::string_view command) {
  if (command.empty() || command.find('\0') != std::string_view::npos ||
      text::trim_white_space(command) != command) {
    return {};
  }
  // A backslash also rules out a bare name, so such a command reaches normalize_plugin_path and is
  // refused there. The kind follows the text as given: "run" is a bare name, while "./run" is a
  // path whose normalized text is "run".
  if (command.find('/') == std::string_view::npos && command.find('\\') == std::string_view::npos) {
    if (command == "." || command == ".." || command.find(':') != std::string_view::npos) {
      return {};
    }
    return {ProgramKind::kBareName, std::string(command)};
  }
  auto normalized = normalize_plugin_path(command);
  if (!normalized) return {};
  return {ProgramKind::kPath, std::move(*normalized)};
}

CommandError invalid_package_error(std::string message, std::string_view segment) {
  return CommandError::invalid_field(std::move(message), {"package", std::string(segment)});
}

CommandError no_such_file_error(std::string_view id, std::string_view path) {
  std::string description(id);
  description += '/';
  description += path;
  return CommandError(ErrorKind::kNotFound, "That plugin has no such file.")
      .with_detail("subject", json::Value{{"kind", "other"}, {"description", description}});
}

}  // namespace storloom::plugins
