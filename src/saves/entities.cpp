/*
 * Saves and deletes entity files and keeps the index and the template's page order in step with
 * them. A save builds the path from the entity's own ids; a delete starts from the path in the
 * index and takes the template from it. Both change the file first, then the other records, all
 * under the write lock, and stop at the first failure without undoing earlier steps. arrange_page
 * changes only the order and leaves the work to the pages module.
 */
#include "saves/entities.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "index/index_ops.h"
#include "pages/page_order.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "paths/units.h"
#include "saves/file_name_rule.h"
#include "state/write_lock.h"

namespace storloom::saves {
namespace {

namespace stdfs = std::filesystem;

// Also the answer when the index query itself fails, so a caller cannot tell that from an id that
// does not exist.
CommandError entity_gone(std::string_view id) {
  return CommandError(ErrorKind::kNotFound, "That is not in this project any more.")
      .with_detail("subject", json::Value{{"kind", "entity"}, {"id", std::string(id)}});
}

// A path that does not resolve inside the project, or cannot be examined, counts as absent;
// save_entity would then treat the entity as new.
bool exists_in_project(const stdfs::path& root, std::string_view relative) {
  auto resolved = paths::resolve_in_project(root, relative);
  if (!resolved) return false;
  std::error_code error;
  return stdfs::exists(*resolved, error);
}

// The folder below "entities/" of an entity path, when it has one.
std::optional<std::string> template_of(std::string_view path) {
  // For "entities/hero/3f/a1.json" the slashes are at 8 and 13, so 4 characters from position 9
  // give "hero". Without a second slash the rest of the path is taken; without any slash there is
  // no template.
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = path.find('/', first + 1);
  return std::string(path.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

}  // namespace

std::expected<std::string, CommandError> entity_path(index::ProjectIndex& index,
                                                     std::string_view id) {
  auto database = index.lock();
  if (!database) return std::unexpected(std::move(database.error()));
  auto statement = (*database)->prepare("SELECT path FROM entities WHERE id = ?1");
  if (!statement) return std::unexpected(entity_gone(id));
  statement->bind(1, id);
  auto row = statement->step();
  // A failed step, no row and a NULL path are all reported as gone.
  if (!row || !*row || statement->is_null(0)) return std::unexpected(entity_gone(id));
  return statement->text(0);
}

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
  // Both ids become parts of the path, so both must pass as file names before the unit is built.
  if (auto named = check_project_file_name("id", *id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  if (auto named = check_project_file_name("template", *template_id); !named) {
    return std::unexpected(std::move(named.error()));
  }

  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();

  // Serves twice: it yields the path, then goes to write_guarded with the file. It is moved only
  // in that second use.
  json::Value unit{{"entity", *id}, {"kind", "entity"}, {"template", *template_id}};
  // The result is dereferenced without a test, so the unit must stay one that path_for_unit can
  // place: kind "entity" with both names filled in.
  const std::string path = *paths::path_for_unit(unit);
  // Must be asked before the write, after which the file exists in any case.
  const bool existed = exists_in_project(project->root, path);

  auto receipt = paths::write_guarded(project->root, path, entity, expected, std::move(unit));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Only a new entity is added to the page. One saved again keeps its present place.
  if (!existed) {
    auto inserted = pages::insert_entity(project->root, *template_id, *id);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  auto indexed = index::ingest::update_written_file(*project->index, project->root, path, entity,
                                                    receipt->revision);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  return receipt;
}

std::expected<void, CommandError> delete_entity(state::AppState& state, std::string_view id,
                                                const std::optional<std::string>& expected) {
  // What the delete needs after the session callback has ended. Path and root are copies, and the
  // shared pointer keeps the index alive even if the project is closed in the meantime.
  struct Found {
    std::string path;
    stdfs::path root;
    std::shared_ptr<index::ProjectIndex> index;
  };
  auto found = state::with_open_session(
      state, [&](state::ProjectSession& session) -> std::expected<Found, CommandError> {
        auto path = entity_path(*session.index(), id);
        if (!path) return std::unexpected(std::move(path.error()));
        return Found{std::move(*path), session.root(), session.index()};
      });
  if (!found) return std::unexpected(std::move(found.error()));
  auto held = state::hold_write_lock();
  const stdfs::path& root = found->root;
  const std::string& path = found->path;

  auto resolved = paths::resolve_in_project(root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::error_code error;
  // Compared under the write lock, so a save that takes the same lock cannot slip in between this
  // check and the removal. Without `expected`, or with no file at the path, the check is skipped
  // and the delete goes on.
  if (expected && stdfs::exists(*resolved, error)) {
    auto actual = fs::revision_of(*resolved);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != *expected) return std::unexpected(fs::conflict(*expected, *actual));
  }
  if (auto removed = paths::remove_in_project(root, path); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Comes after the file is gone; if the removal fails, the index still lists the entity and the
  // delete can be tried again.
  if (auto forgotten = index::ingest::forget_file(*found->index, root, path); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  // Taken from the path, because the file that held the "template" member no longer exists. A path
  // without a folder has no page to update.
  const std::optional<std::string> template_id = template_of(path);
  if (!template_id) return {};
  return pages::remove_entity(root, *template_id, id);
}

std::expected<fs::SaveReceipt, CommandError> arrange_page(
    state::AppState& state, std::string_view template_id, const std::vector<std::string>& entities,
    const std::optional<std::string>& expected) {
  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();

  // Unlike in save_entity, the name is checked after the project, so with no project open that
  // error comes first.
  if (auto named = check_project_file_name("template", template_id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  // `expected` is passed on unchanged; nothing here compares revisions or updates the index.
  return pages::arrange_page(project->root, template_id, entities, expected);
}

}  // namespace storloom::saves
