#include "commands/project_texts.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/open_project_lock.h"
#include "framework/command_context.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "saves/documents.h"
#include "saves/entities.h"
#include "saves/file_name_rule.h"
#include "state/app_state.h"
#include "state/write_lock.h"

namespace storloom::commands {
namespace {

constexpr std::string_view kManifest = "project.storloom.json";
constexpr std::string_view kNaming = "naming.storloom.json";

json::Value read_answer(paths::JsonFile file) {
  return json::Value{{"revision", std::move(file.revision)}, {"value", std::move(file.value)}};
}

// Neither file is a unit, so the receipt's units are dropped from the answer.
std::expected<json::Value, CommandError> write_whole(framework::CommandContext& context,
                                                     std::string_view relative,
                                                     std::string_view argument) {
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  auto receipt = paths::write_guarded(project->root, relative, context.json(argument),
                                      context.optional_text("expectedRevision"), json::Value());
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return json::Value{{"revision", std::move(receipt->revision)}, {"savedAt", receipt->saved_at}};
}

// The text elements of `key` when it is a list; other elements are skipped.
std::vector<std::string> text_list(const json::Value& manifest, std::string_view key) {
  std::vector<std::string> texts;
  if (!manifest.is_object()) return texts;
  auto list = manifest.find(key);
  if (list == manifest.end() || !list->is_array()) return texts;
  for (const json::Value& element : *list) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

json::Value languages(const json::Value& manifest) {
  const std::vector<std::string> locales = text_list(manifest, "locales");
  std::string source = "en";
  auto named = manifest.is_object() ? manifest.find("sourceLocale") : manifest.end();
  if (manifest.is_object() && named != manifest.end() && named->is_string()) {
    source = named->get<std::string>();
  } else if (!locales.empty()) {
    source = locales.front();
  }

  json::Value targets = json::Value::array();
  for (const std::string& locale : locales) {
    if (locale != source) targets.push_back(locale);
  }

  std::vector<std::string> unvoiced = text_list(manifest, "unvoicedLocales");
  std::erase_if(unvoiced, [&](const std::string& locale) {
    return locale != source && std::find(locales.begin(), locales.end(), locale) == locales.end();
  });
  std::sort(unvoiced.begin(), unvoiced.end());
  unvoiced.erase(std::unique(unvoiced.begin(), unvoiced.end()), unvoiced.end());

  json::Value answer{{"source", std::move(source)}, {"targets", std::move(targets)}};
  if (!unvoiced.empty()) answer["unvoiced"] = unvoiced;
  return answer;
}

std::expected<void, CommandError> check_locale_names(std::string_view locale,
                                                     std::string_view document) {
  if (auto named = saves::check_project_file_name("locale", locale); !named) return named;
  return saves::check_project_file_name("document", document);
}

std::string locale_file_path(std::string_view locale, std::string_view document) {
  return "loc/" + std::string(locale) + "/" + std::string(document) + ".json";
}

// Null when the project knows the document (on disk, or as an entity in the index), else the
// "not-found" of a document. Only a poisoned index fails otherwise.
std::expected<json::Value, CommandError> no_translation_yet(const state::ProjectSession& session,
                                                            std::string_view document) {
  if (saves::document_on_disk(session.root(), document, /*with_scene_folder=*/true)) return nullptr;
  auto entity = saves::entity_path(*session.index(), document);
  if (entity) return nullptr;
  if (entity.error().kind() == ErrorKind::kNotFound) {
    return std::unexpected(saves::document_gone(document));
  }
  return std::unexpected(std::move(entity.error()));
}

}  // namespace

std::expected<json::Value, CommandError> manifest_read_command(framework::CommandContext& context) {
  return with_open_project(
      context,
      [](const state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        auto file = paths::read_json(session.root(), kManifest);
        if (!file) return std::unexpected(std::move(file.error()));
        return read_answer(std::move(*file));
      });
}

std::expected<json::Value, CommandError> manifest_write_command(
    framework::CommandContext& context) {
  return write_whole(context, kManifest, "manifest");
}

std::expected<json::Value, CommandError> naming_read_command(framework::CommandContext& context) {
  return with_open_project(
      context,
      [](const state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        auto file = paths::read_json(session.root(), kNaming);
        if (file) return read_answer(std::move(*file));
        if (file.error().kind() == ErrorKind::kNotFound) return nullptr;
        return std::unexpected(std::move(file.error()));
      });
}

std::expected<json::Value, CommandError> naming_write_command(framework::CommandContext& context) {
  return write_whole(context, kNaming, "rules");
}

std::expected<json::Value, CommandError> project_locales_command(
    framework::CommandContext& context) {
  return with_open_project(
      context,
      [](const state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        // A manifest that cannot be had is one without languages.
        auto file = paths::read_json(session.root(), kManifest);
        return languages(file ? file->value : json::Value());
      });
}

std::expected<json::Value, CommandError> locale_file_command(framework::CommandContext& context) {
  const std::string& locale = context.text("locale");
  const std::string& document = context.text("document");
  return with_open_project(
      context,
      [&](const state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        if (auto named = check_locale_names(locale, document); !named) {
          return std::unexpected(std::move(named.error()));
        }
        // A file that cannot be read or parsed is kept on disk and answered like none: the
        // window builds a fresh one, whose save (expecting no file) then meets a conflict.
        auto file = paths::read_json(session.root(), locale_file_path(locale, document));
        if (file) return read_answer(std::move(*file));
        return no_translation_yet(session, document);
      });
}

std::expected<json::Value, CommandError> save_locale_file_command(
    framework::CommandContext& context) {
  const std::string& locale = context.text("locale");
  const std::string& document = context.text("document");
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  if (auto named = check_locale_names(locale, document); !named) {
    return std::unexpected(std::move(named.error()));
  }
  json::Value unit{{"document", document}, {"kind", "locale-file"}, {"locale", locale}};
  auto receipt =
      paths::write_guarded(project->root, locale_file_path(locale, document), context.json("file"),
                           context.optional_text("expectedRevision"), std::move(unit));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

}  // namespace storloom::commands
