// A plugin's identity and the names inside it: the id rule that lets an id name a folder, the
// path rule for a plugin's own files, the inside rule that keeps a joined path under its folder,
// and the program rule for a plugin that brings its own program. Pure; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::plugins {

// The name of the secrets list in the plugins folder. It passes the id rule, but no plugin may
// take it: install refuses it and plugin_folder treats it as not installed.
inline constexpr std::string_view kSecretsFileName = "secrets.json";

// 1 to 128 bytes; at least two labels split at "."; every label made of non-empty runs of a-z
// and 0-9 joined by single "-".
bool is_plugin_id(std::string_view id);

// "not-found", "That plugin is not installed on this computer.", subject {kind "extension", id}.
CommandError not_installed_error(std::string_view id);

// The plugin's folder in the plugins folder, or not_installed_error for an id that fails the id
// rule (or names the secrets list). Nothing on disk is consulted.
std::expected<std::filesystem::path, CommandError> plugin_folder(
    const std::filesystem::path& plugins_folder, std::string_view id);

// The path without empty and "." segments, joined by "/"; none for a NUL or backslash, a leading
// "/" or drive prefix, a ".." segment or one holding ":", or nothing left.
std::optional<std::string> normalize_plugin_path(std::string_view path);

// base / path when, relative to base, every component is a plain name; else none.
std::optional<std::filesystem::path> join_inside(const std::filesystem::path& base,
                                                 std::string_view normalized);

// What a "process" runtime's command names.
struct ProgramKind {
  enum Kind { kRefused, kBareName, kPath } kind = kRefused;
  std::string text;  // the bare name, or the normalized path
};
ProgramKind classify_program(std::string_view command);

// "invalid" with the message and one issue {path ["package", segment], message, code "invalid"}.
CommandError invalid_package_error(std::string message, std::string_view segment);

// "not-found", "That plugin has no such file.", subject {kind "other", description id "/" path}.
CommandError no_such_file_error(std::string_view id, std::string_view path);

}  // namespace storloom::plugins
