#include "watcher/project_index_ops.h"

#include <map>
#include <string>
#include <utility>

#include "index/index_ops.h"
#include "index/recorded_files.h"

namespace storloom::watcher {

IndexOps project_index_ops(std::shared_ptr<index::ProjectIndex> index, std::filesystem::path root) {
  IndexOps ops;
  ops.update_file = [index, root = std::move(root)](std::string_view relative) {
    return index::ingest::update_file(*index, root, relative);
  };
  ops.forget_file = [index](std::string_view relative) {
    return index::ingest::forget_file(*index, relative);
  };
  ops.recorded_files = [index](std::string_view folder)
      -> std::expected<std::map<std::string, std::string>, CommandError> {
    auto db = index->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto rows = index::recorded_files(**db, folder);
    if (!rows) return std::unexpected(rows.error().to_command_error());
    return std::move(*rows);
  };
  return ops;
}

}  // namespace storloom::watcher
