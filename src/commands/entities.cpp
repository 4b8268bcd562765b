#include "commands/entities.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "commands/file_name_rule.h"
#include "commands/load_entity.h"
#include "framework/command_context.h"
#include "fs/clock.h"
#include "index/index_ops.h"
#include "pages/page_order.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "paths/units.h"
#include "state/write_lock.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;

json::Value index_unit(std::string_view template_id) {
  return json::Value{{"kind", "entity-index"}, {"template", std::string(template_id)}};
}

bool exists_in_project(const stdfs::path& root, std::string_view relative) {
  auto resolved = paths::resolve_in_project(root, relative);
  if (!resolved) return false;
  std::error_code error;
  return stdfs::exists(*resolved, error);
}

// The folder below "entities/" of an entity path, when it has one.
std::optional<std::string> template_of(std::string_view path) {
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = path.find('/', first + 1);
  return std::string(path.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

// Takes every occurrence of the id out of its page's order file; a page without an order file,
// or one that does not list the id, is left as it is.
std::expected<void, CommandError> take_off_page(const stdfs::path& root,
                                                std::string_view template_id, std::string_view id) {
  auto file = paths::read_json(root, pages::order_path(template_id));
  if (!file) {
    if (file.error().kind() == ErrorKind::kNotFound) return {};
    return std::unexpected(std::move(file.error()));
  }
  std::vector<std::string> order = pages::read_order(file->value);
  if (std::find(order.begin(), order.end(), id) == order.end()) return {};
  std::erase(order, std::string(id));
  auto written = paths::write_guarded(root, pages::order_path(template_id),
                                      pages::order_value(order, template_id), std::nullopt,
                                      index_unit(template_id));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

std::expected<fs::SaveReceipt, CommandError> save_entity(
    state::AppState& state, const json::Value& entity, const std::optional<std::string>& expected) {
  const std::optional<std::string> id = json::text_member(entity, "id");
  if (!id) {
    return std::unexpected(CommandError::invalid_without_issues("That entity has no identifier."));
  }
  const std::optional<std::string> template_id = json::text_member(entity, "template");
  if (!template_id) {
    return std::unexpected(CommandError::invalid_without_issues("That entity names no template."));
  }
  if (auto named = check_project_file_name("id", *id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  if (auto named = check_project_file_name("template", *template_id); !named) {
    return std::unexpected(std::move(named.error()));
  }

  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();

  json::Value unit{{"entity", *id}, {"kind", "entity"}, {"template", *template_id}};
  const std::string path = *paths::path_for_unit(unit);
  const bool existed = exists_in_project(project->root, path);

  auto receipt = paths::write_guarded(project->root, path, entity, expected, std::move(unit));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (!existed) {
    auto inserted = pages::insert_entity(project->root, *template_id, *id);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  auto indexed =
      index::ingest::update_written_file(*project->index, path, entity, receipt->revision);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  return receipt;
}

std::expected<void, CommandError> delete_entity(state::AppState& state, std::string_view id,
                                                const std::optional<std::string>& expected) {
  std::string path;
  stdfs::path root;
  std::shared_ptr<index::ProjectIndex> index;
  {
    auto slot = state.project.lock();
    if (!slot) return std::unexpected(state::project_poisoned_error());
    const std::unique_ptr<state::ProjectSession>& session = **slot;
    if (!session) return std::unexpected(state::no_project_error());
    auto found = entity_path(*session->index(), id);
    if (!found) return std::unexpected(std::move(found.error()));
    path = std::move(*found);
    root = session->root();
    index = session->index();
  }
  auto held = state::hold_write_lock();

  auto resolved = paths::resolve_in_project(root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::error_code error;
  if (expected && stdfs::exists(*resolved, error)) {
    auto actual = fs::revision_of(*resolved);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != *expected) return std::unexpected(fs::conflict(*expected, *actual));
  }
  if (auto removed = paths::remove_in_project(root, path); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (auto forgotten = index::ingest::forget_file(*index, path); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  const std::optional<std::string> template_id = template_of(path);
  if (!template_id) return {};
  return take_off_page(root, *template_id, id);
}

std::expected<fs::SaveReceipt, CommandError> arrange_page(
    state::AppState& state, std::string_view template_id, const std::vector<std::string>& entities,
    const std::optional<std::string>& expected) {
  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();

  if (auto named = check_project_file_name("template", template_id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  auto current = pages::current_order(project->root, template_id);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::string path = pages::order_path(template_id);
  auto written = paths::write_guarded(
      project->root, path, pages::order_value(pages::arranged(*current, entities), template_id),
      expected, index_unit(template_id));
  if (!written) return std::unexpected(std::move(written.error()));
  auto reread = paths::read_json(project->root, path);
  if (!reread) return std::unexpected(std::move(reread.error()));

  fs::SaveReceipt receipt;
  receipt.revision = std::move(reread->revision);
  receipt.saved_at = fs::now_millis();
  receipt.units.push_back(index_unit(template_id));
  return receipt;
}

std::expected<json::Value, CommandError> save_entity_command(framework::CommandContext& context) {
  auto receipt = save_entity(context.state<state::AppState>("state"), context.json("entity"),
                             context.optional_text("expectedRevision"));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

std::expected<json::Value, CommandError> delete_entity_command(framework::CommandContext& context) {
  auto deleted = delete_entity(context.state<state::AppState>("state"), context.text("id"),
                               context.optional_text("expectedRevision"));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> arrange_page_command(framework::CommandContext& context) {
  auto receipt =
      arrange_page(context.state<state::AppState>("state"), context.text("template"),
                   context.text_list("entities"), context.optional_text("expectedRevision"));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

}  // namespace storloom::commands
