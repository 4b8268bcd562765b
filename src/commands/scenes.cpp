#include "commands/scenes.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "commands/file_name_rule.h"
#include "framework/command_context.h"
#include "index/index_ops.h"
#include "paths/safe_path.h"
#include "paths/units.h"
#include "state/write_lock.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;

CommandError not_a_scene_file() {
  return CommandError::invalid_field("StorLoom does not know how to store one of those files.",
                                     {"files"}, "not a file of a scene directory");
}

CommandError kept_as_one_file(std::string_view id) {
  return CommandError(ErrorKind::kNotFound,
                      "That scene is stored as a single file in this project.")
      .with_detail("subject", json::Value{{"id", std::string(id)}, {"kind", "document"}});
}

}  // namespace

std::expected<json::Value, CommandError> read_scene(state::AppState& state, std::string_view id) {
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(state::project_poisoned_error());
  const std::unique_ptr<state::ProjectSession>& session = **slot;
  if (!session) return std::unexpected(state::no_project_error());
  if (auto named = check_project_file_name("id", id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  auto scene = paths::read_scene_folder(session->root(), "graphs/" + std::string(id));
  if (!scene) return std::unexpected(std::move(scene.error()));
  json::Value files = json::Value::array();
  for (const paths::DirFile& file : scene->files) files.push_back(file.serialize());
  return json::Value{{"files", std::move(files)}, {"revision", std::move(scene->revision)}};
}

std::expected<fs::SaveReceipt, CommandError> write_scene(
    state::AppState& state, std::string_view id, std::vector<paths::DirFile> files,
    const std::optional<std::string>& expected) {
  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  const stdfs::path& root = project->root;

  if (auto named = check_project_file_name("id", id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  const std::string folder = "graphs/" + std::string(id);
  const std::string one_file = folder + ".graph.json";
  auto folder_path = paths::resolve_in_project(root, folder);
  if (!folder_path) return std::unexpected(std::move(folder_path.error()));
  auto one_file_path = paths::resolve_in_project(root, one_file);
  if (!one_file_path) return std::unexpected(std::move(one_file_path.error()));
  std::error_code error;
  const bool folder_exists = stdfs::is_directory(*folder_path, error);
  const bool one_file_exists = stdfs::exists(*one_file_path, error);
  if (one_file_exists && !folder_exists) return std::unexpected(kept_as_one_file(id));

  std::vector<json::Value> units;
  for (paths::DirFile& file : files) {
    auto unit = paths::unit_for_path(file.relative);
    if (!unit || !paths::unit_in_graph(id, *unit)) return std::unexpected(not_a_scene_file());
    // The one spelling used from here on, so that the sweep keeps what was just written and the
    // index holds the path a later walk of the folder finds.
    file.relative = *paths::path_for_unit(*unit);
    units.push_back(std::move(*unit));
  }

  auto receipt = paths::write_scene_folder(root, folder, files, expected, std::move(units));
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  for (const paths::DirFile& file : files) {
    // The file's token as written; without it the file is read again, as any other change is.
    std::optional<std::string> revision;
    if (auto path = paths::resolve_in_project(root, file.relative)) {
      if (auto token = fs::revision_of(*path)) revision = std::move(*token);
    }
    auto indexed = revision ? index::ingest::update_written_file(*project->index, file.relative,
                                                                 file.value, *revision)
                            : index::ingest::update_file(*project->index, root, file.relative);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
  }

  auto again = paths::resolve_in_project(root, one_file);
  if (!again) return std::unexpected(std::move(again.error()));
  if (stdfs::exists(*again, error)) {
    auto retired = paths::resolve_in_project(root, one_file);
    if (!retired) return std::unexpected(std::move(retired.error()));
    (void)paths::remove_file(*retired);
    auto forgotten = index::ingest::forget_file(*project->index, one_file);
    if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  }
  return receipt;
}

std::expected<json::Value, CommandError> read_scene_command(framework::CommandContext& context) {
  return read_scene(context.state<state::AppState>("state"), context.text("id"));
}

std::expected<json::Value, CommandError> write_scene_command(framework::CommandContext& context) {
  std::vector<paths::DirFile> files;
  for (const json::Value& record : context.list("files")) {
    files.push_back(paths::DirFile{record.at("relative").get<std::string>(), record.at("value")});
  }
  auto receipt = write_scene(context.state<state::AppState>("state"), context.text("id"),
                             std::move(files), context.optional_text("expectedRevision"));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->serialize();
}

}  // namespace storloom::commands
