#include "index/recorded_files.h"

namespace storloom::index {

DbResult<void> visit_recorded_files(
    Database& db, std::string_view folder,
    const std::function<void(std::string_view path, std::string_view revision)>& visit) {
  auto read = [&](Statement& statement) -> DbResult<void> {
    for (;;) {
      auto row = statement.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      visit(statement.text_view(0), statement.text_view(1));
    }
  };
  if (folder.empty()) {
    auto statement = db.prepare("SELECT path, revision FROM files");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return read(*statement);
  }
  // Everything from "folder/" up to (not including) "folder0": '0' is the byte after '/', so
  // the range holds exactly the paths below the folder and the primary key serves it.
  std::string low = std::string(folder) + "/";
  std::string high = std::string(folder) + "0";
  auto statement = db.prepare("SELECT path, revision FROM files WHERE path >= ?1 AND path < ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, low).bind(2, high);
  return read(*statement);
}

DbResult<std::map<std::string, std::string>> recorded_files(Database& db, std::string_view folder) {
  std::map<std::string, std::string> rows;
  auto done = visit_recorded_files(
      db, folder,
      [&](std::string_view path, std::string_view revision) { rows.emplace(path, revision); });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

}  // namespace storloom::index
