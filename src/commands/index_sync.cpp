/*
 * Both functions take the index's lock and pass the database behind it to the ingest step for one
 * file, either reading it in or taking it out. A lock that cannot be had ends the call with its
 * own error.
 */
#include "commands/index_sync.h"

#include <utility>

#include "index/ingest.h"

namespace storloom::commands {

std::expected<void, CommandError> update_indexed_file(state::ProjectIndex& index,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative) {
  auto database = index.lock();
  if (!database) return std::unexpected(std::move(database.error()));
  // The guard in `database` lives until this call has returned, which is what the _locked function
  // relies on.
  return index::ingest::update_file_locked(**database, root, relative);
}

std::expected<void, CommandError> forget_indexed_file(state::ProjectIndex& index,
                                                      std::string_view relative) {
  auto database = index.lock();
  if (!database) return std::unexpected(std::move(database.error()));
  return index::ingest::forget_file_locked(**database, relative);
}

}  // namespace storloom::commands
