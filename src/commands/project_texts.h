// The project-wide files the settings pages read and write whole: the manifest
// (project.storloom.json), the naming rules (naming.storloom.json), the project's languages read
// from the manifest, and the translation files loc/<locale>/<document>.json.
//
// The core does not interpret the manifest or the rules here: a read answers {revision, value},
// a write stores the value as given through paths::write_guarded, checked against the revision the
// window last read. None of these writes updates the index or sends an event; the folder
// watcher re-reads the files a moment later.
//
// Locks: the readers hold AppState's project lock to the end of their answer (the translation
// reader takes the index lock inside it for one entity lookup). The writers copy the project out
// with state::require_project and hold state::WRITE_LOCK from then to their end.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {revision, value} of the manifest; a missing manifest is "not-found".
std::expected<json::Value, CommandError> manifest_read_command(CommandContext& context);
// {revision, savedAt}.
std::expected<json::Value, CommandError> manifest_write_command(CommandContext& context);
// {revision, value} of the naming rules, or null when the file does not exist.
std::expected<json::Value, CommandError> naming_read_command(CommandContext& context);
// {revision, savedAt}.
std::expected<json::Value, CommandError> naming_write_command(CommandContext& context);

// {source, targets, unvoiced (left out when empty)}; a missing or broken manifest reads as one
// without languages.
std::expected<json::Value, CommandError> project_locales_command(CommandContext& context);
// {revision, value} of one translation file, or null when the document exists but has none (or
// its file cannot be read); "not-found" {kind "document", id} for a document the project lacks.
std::expected<json::Value, CommandError> locale_file_command(CommandContext& context);
// The SaveReceipt {revision, savedAt, units: [{kind "locale-file", locale, document}]}.
std::expected<json::Value, CommandError> save_locale_file_command(CommandContext& context);

}  // namespace storloom::commands
