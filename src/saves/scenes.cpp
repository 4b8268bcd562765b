/*
 * Reads a scene folder as a list of files with one revision, and saves such a folder together with
 * its index entries. A save runs in a fixed order: check the id and each file, write the folder,
 * index what was written, then retire the one-file copy. The checks all come before the first
 * write, so a refused request changes nothing on disk. The normalised path set during the checks
 * is the key that ties the written files, their tokens and the index together.
 */
#include "saves/scenes.h"

#include <filesystem>
#include <utility>

#include "index/index_ops.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "paths/units.h"
#include "saves/file_name_rule.h"
#include "state/write_lock.h"

namespace storloom::saves {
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
  return state::with_open_session(
      state, [&](state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        // The id becomes part of a path below, so it is checked before it is joined to "graphs/".
        if (auto named = check_project_file_name("id", id); !named) {
          return std::unexpected(std::move(named.error()));
        }
        auto scene = paths::read_scene_folder(session.root(), "graphs/" + std::string(id));
        if (!scene) return std::unexpected(std::move(scene.error()));
        json::Value files = json::Value::array();
        for (const paths::DirFile& file : scene->files) files.push_back(file.serialize());
        return json::Value{{"files", std::move(files)}, {"revision", std::move(scene->revision)}};
      });
}

std::expected<fs::SaveReceipt, CommandError> write_scene(
    state::AppState& state, std::string_view id, std::vector<paths::DirFile> files,
    const std::optional<std::string>& expected) {
  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  // Taken after the project was copied out and kept until return, so the existence checks below
  // still hold for other users of this lock when the write starts.
  auto held = state::hold_write_lock();
  const stdfs::path& root = project->root;

  if (auto named = check_project_file_name("id", id); !named) {
    return std::unexpected(std::move(named.error()));
  }
  const std::string folder = "graphs/" + std::string(id);
  // For the id "intro" the two forms are "graphs/intro" and "graphs/intro.graph.json".
  const std::string one_file = folder + ".graph.json";
  auto folder_path = paths::resolve_in_project(root, folder);
  if (!folder_path) return std::unexpected(std::move(folder_path.error()));
  auto one_file_path = paths::resolve_in_project(root, one_file);
  if (!one_file_path) return std::unexpected(std::move(one_file_path.error()));
  std::error_code error;
  const bool folder_exists = stdfs::is_directory(*folder_path, error);
  const bool one_file_exists = stdfs::exists(*one_file_path, error);
  // Only the one-file form without a folder is refused. With neither present the save goes on as a
  // new scene; with both, the folder is written and the single file is retired at the end.
  if (one_file_exists && !folder_exists) return std::unexpected(kept_as_one_file(id));

  std::vector<json::Value> units;
  for (paths::DirFile& file : files) {
    auto unit = paths::unit_for_path(file.relative);
    // The second test ties the file to this id: a path that is a valid unit of another scene is
    // refused as well. One bad file refuses the whole request.
    if (!unit || !paths::unit_in_graph(id, *unit)) return std::unexpected(not_a_scene_file());
    // The one spelling used from here on, so that the sweep keeps what was just written and the
    // index holds the path a later walk of the folder finds.
    file.relative = *paths::path_for_unit(*unit);
    units.push_back(std::move(*unit));
  }

  // The units are handed over, but the files are still needed for indexing afterwards. The
  // expected revision is passed through, and a failure returns before the index is touched.
  auto written =
      paths::write_scene_folder(root, folder, *folder_path, files, expected, std::move(units));
  if (!written) return std::unexpected(std::move(written.error()));

  for (const paths::DirFile& file : files) {
    // The token is looked up by the normalised path, so the rewrite of file.relative in the loop
    // above has to come first.
    auto indexed = index::ingest::update_written_file(
        *project->index, root, file.relative, file.value, written->tokens.at(file.relative));
    if (!indexed) return std::unexpected(std::move(indexed.error()));
  }

  // Comes after writing and indexing, so an earlier failure leaves the one-file copy in place. Its
  // index entry is dropped under the relative name, not the resolved path.
  if (stdfs::exists(*one_file_path, error)) {
    (void)paths::remove_project_file(root, *one_file_path);
    auto forgotten = index::ingest::forget_file(*project->index, root, one_file);
    if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  }
  return std::move(written->receipt);
}

}  // namespace storloom::saves
