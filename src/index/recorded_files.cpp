#include "index/recorded_files.h"

namespace storloom::index {

DbResult<std::map<std::string, std::string>> recorded_files(Database& db, std::string_view folder) {
  std::map<std::string, std::string> rows;
  auto read = [&](Statement& statement) -> DbResult<void> {
    for (;;) {
      auto row = statement.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      rows.emplace(statement.text(0), statement.text(1));
    }
  };
  if (folder.empty()) {
    auto statement = db.prepare("SELECT path, revision FROM files");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto done = read(*statement); !done) return std::unexpected(std::move(done.error()));
    return rows;
  }
  // Everything from "folder/" up to (not including) "folder0": '0' is the byte after '/', so
  // the range holds exactly the paths below the folder and the primary key serves it.
  std::string low = std::string(folder) + "/";
  std::string high = std::string(folder) + "0";
  auto statement = db.prepare("SELECT path, revision FROM files WHERE path >= ?1 AND path < ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, low).bind(2, high);
  if (auto done = read(*statement); !done) return std::unexpected(std::move(done.error()));
  return rows;
}

}  // namespace storloom::index
