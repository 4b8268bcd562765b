#include "index/ingest.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "fs/revision.h"
#include "index/ingest_kinds.h"
#include "json/text_out.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "paths/units.h"

namespace storloom::index::ingest {
namespace {

std::unexpected<CommandError> db_failure(const DbError& error) {
  return std::unexpected(error.to_command_error());
}

void collect_strings(const json::Value& value, std::string& out, bool& first) {
  if (value.is_string()) {
    if (!first) out += ' ';
    out += value.get_ref<const std::string&>();
    first = false;
  } else if (value.is_array()) {
    for (const json::Value& element : value) collect_strings(element, out, first);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "id" || name.ends_with("Id")) continue;
      collect_strings(member, out, first);
    }
  }
}

}  // namespace

std::expected<void, CommandError> run_texts(Database& db, std::string_view sql,
                                            std::initializer_list<std::string_view> parameters) {
  auto statement = db.prepare(sql);
  if (!statement) return db_failure(statement.error());
  int index = 1;
  for (std::string_view parameter : parameters) statement->bind(index++, parameter);
  auto done = statement->run();
  if (!done) return db_failure(done.error());
  return {};
}

const json::Value& member_or_null(const json::Value& value, std::string_view name) {
  static const json::Value kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(name);
  return found == value.end() ? kNull : *found;
}

std::string joined_strings(const json::Value& value) {
  std::string out;
  bool first = true;
  collect_strings(value, out, first);
  return out;
}

bool is_tracked_file(std::string_view relative) {
  return relative == "naming.storloom.json" || paths::unit_for_path(relative).has_value();
}

std::optional<std::string> current_revision(const std::filesystem::path& root,
                                            std::string_view relative) {
  auto path = paths::resolve_in_project(root, relative);
  if (!path) return std::nullopt;
  auto revision = fs::revision_of(*path);
  if (!revision) return std::nullopt;
  return std::move(*revision);
}

namespace {

// Every row the file gave except its search rows and its files row.
std::expected<void, CommandError> delete_rows_but_search(Database& db, std::string_view relative,
                                                         std::string_view unit_text) {
  for (std::string_view sql : {
           "DELETE FROM entities WHERE path = ?1",
           "DELETE FROM documents WHERE path = ?1",
       }) {
    if (auto done = run_texts(db, sql, {relative}); !done) return done;
  }
  for (std::string_view sql : {
           "DELETE FROM refs WHERE source_unit = ?1",
           "DELETE FROM edges WHERE unit = ?1",
       }) {
    if (auto done = run_texts(db, sql, {unit_text}); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<void, CommandError> delete_unit_rows(Transaction& tx,
                                                   const std::filesystem::path& root,
                                                   std::string_view relative,
                                                   const json::Value& unit) {
  const std::string kind = json::text_member(unit, "kind").value_or("");
  if (kind == "entity") return release(tx, root, Keyed::kEntity, relative);
  if (kind == "script" || kind == "graph-loose" || kind == "graph-sequence") {
    if (auto done = release(tx, root, Keyed::kDocument, relative); !done) return done;
  }
  Database& db = tx.db();
  const std::string unit_text = json::value_to_string(unit);
  for (std::string_view sql : {
           "DELETE FROM search_index WHERE rowid IN (SELECT row FROM search_rows WHERE unit = ?1)",
           "DELETE FROM search_rows WHERE unit = ?1",
       }) {
    if (auto done = run_texts(db, sql, {unit_text}); !done) return done;
  }
  if (auto done = delete_rows_but_search(db, relative, unit_text); !done) return done;
  return scene_rows_gone(tx, unit);
}

std::expected<void, CommandError> record_file(Transaction& tx, std::string_view relative,
                                              std::string_view revision) {
  return run_texts(tx.db(),
                   "INSERT INTO files (path, revision) VALUES (?1, ?2) "
                   "ON CONFLICT (path) DO UPDATE SET revision = excluded.revision",
                   {relative, revision});
}

std::string compact_object(std::initializer_list<TextMember> members) {
  std::string out = "{";
  for (const TextMember& member : members) {
    if (out.size() > 1) out += ',';
    json::detail::append_quoted(member.key, out);
    out += ':';
    if (member.text) {
      json::detail::append_quoted(*member.text, out);
    } else {
      out += "null";
    }
  }
  out += '}';
  return out;
}

namespace {

// Appends one column's value to a row's key: absent, or its length and its bytes, so that no two
// different rows give the same key.
void add_to_key(std::string& key, std::optional<std::string_view> value) {
  if (!value) {
    key += 'n';
    return;
  }
  key += std::to_string(value->size());
  key += ':';
  key += *value;
}

// The key of a row that SearchRows::write would write.
std::string key_of(const SearchRow& row) {
  std::string key;
  for (std::string_view column :
       {std::string_view(row.title), std::string_view(row.body), row.kind, row.unit,
        std::string_view(row.location), std::string_view(row.partition)}) {
    add_to_key(key, column);
  }
  for (const std::optional<std::string>* column : {&row.context, &row.scene}) {
    add_to_key(key, *column ? std::optional<std::string_view>(**column) : std::nullopt);
  }
  return key;
}

}  // namespace

SearchRows::SearchRows(Transaction& tx, std::string_view unit_text, bool fresh,
                       std::optional<std::string_view> location)
    : tx_(tx), unit_text_(unit_text), location_(location), loaded_(fresh) {}

std::expected<void, CommandError> SearchRows::load() {
  if (loaded_) return {};
  loaded_ = true;
  // A search_rows row whose search_index row is missing is read with nulls and kept under the
  // empty key, which no written row has, so that finish() deletes it. The columns are read from
  // the full-text table's own content table (id, then c0 to c6 in the order the columns are
  // declared): a plain lookup by id, where a lookup through the full-text table costs several
  // times as much. With a location, only the rows at it (c4) are read, and those missing theirs.
  auto statement = tx_.db().prepare(
      "SELECT r.row, c.id IS NULL, c.c0, c.c1, c.c2, c.c3, c.c4, c.c5, c.c6, r.graph "
      "FROM search_rows r LEFT JOIN search_index_content c ON c.id = r.row WHERE r.unit = ?1 "
      "AND (?2 IS NULL OR c.id IS NULL OR c.c4 = ?2)");
  if (!statement) return db_failure(statement.error());
  statement->bind(1, unit_text_);
  if (location_) {
    statement->bind(2, *location_);
  } else {
    statement->bind_null(2);
  }
  for (;;) {
    auto row = statement->step();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    std::string key;
    if (statement->integer(1) == 0) {
      for (int column = 2; column <= 9; ++column) {
        add_to_key(key, statement->is_null(column)
                            ? std::nullopt
                            : std::optional<std::string_view>(statement->text_view(column)));
      }
    }
    old_.emplace(std::move(key), statement->integer(0));
  }
  return {};
}

std::expected<void, CommandError> SearchRows::write(const SearchRow& row) {
  if (auto loaded = load(); !loaded) return loaded;
  if (!old_.empty()) {
    if (auto same = old_.find(key_of(row)); same != old_.end()) {
      old_.erase(same);
      return {};
    }
  }
  Database& db = tx_.db();
  {
    auto statement = db.prepare(
        "INSERT INTO search_index (title, body, kind, unit, location, partition, context) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!statement) return db_failure(statement.error());
    statement->bind(1, std::string_view(row.title))
        .bind(2, std::string_view(row.body))
        .bind(3, row.kind)
        .bind(4, row.unit)
        .bind(5, std::string_view(row.location))
        .bind(6, std::string_view(row.partition));
    if (row.context) {
      statement->bind(7, std::string_view(*row.context));
    } else {
      statement->bind_null(7);
    }
    if (auto done = statement->run(); !done) return db_failure(done.error());
  }
  auto statement = db.prepare("INSERT INTO search_rows (row, unit, graph) VALUES (?1, ?2, ?3)");
  if (!statement) return db_failure(statement.error());
  statement->bind(1, db.last_insert_rowid()).bind(2, row.unit).bind_optional(3, row.scene);
  if (auto done = statement->run(); !done) return db_failure(done.error());
  return {};
}

std::expected<void, CommandError> SearchRows::finish() {
  if (auto loaded = load(); !loaded) return loaded;
  std::vector<std::int64_t> left;
  left.reserve(old_.size());
  for (const auto& [key, id] : old_) left.push_back(id);
  old_.clear();
  std::sort(left.begin(), left.end());
  Database& db = tx_.db();
  for (std::int64_t id : left) {
    for (std::string_view sql : {
             "DELETE FROM search_index WHERE rowid = ?1",
             "DELETE FROM search_rows WHERE row = ?1",
         }) {
      auto statement = db.prepare(sql);
      if (!statement) return db_failure(statement.error());
      statement->bind(1, id);
      if (auto done = statement->run(); !done) return db_failure(done.error());
    }
  }
  return {};
}

std::expected<void, CommandError> insert_ref(Transaction& tx, std::string_view source_unit,
                                             std::string_view source_label,
                                             std::string_view property,
                                             std::string_view target_entity,
                                             std::string_view origin) {
  return run_texts(tx.db(),
                   "INSERT INTO refs (source_unit, source_label, property, target_entity, origin) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING",
                   {source_unit, source_label, property, target_entity, origin});
}

DbResult<std::optional<std::string>> query_one_text(Database& db, std::string_view sql,
                                                    std::string_view parameter) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, parameter);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return statement->optional_text(0);
}

namespace {

// The rows of the unit's file from its value as read at `revision`.
std::expected<IngestOutcome, CommandError> ingest_value(
    Transaction& tx, const std::filesystem::path& root, std::string_view relative,
    const json::Value& unit, const json::Value& value, std::string_view revision, bool fresh,
    SceneTitles* deferred_titles = nullptr) {
  const std::string kind = json::text_member(unit, "kind").value_or("");
  const std::string unit_text = json::value_to_string(unit);
  std::expected<void, CommandError> written;
  if (kind == "entity") {
    written = ingest_entity_file(tx, root, {relative, unit_text, revision, value}, fresh);
  } else {
    if (!fresh) written = delete_rows_but_search(tx.db(), relative, unit_text);
    const FileRead read{relative, unit, unit_text, revision, value, root, fresh, deferred_titles};
    if (written && kind == "script") {
      written = ingest_script(tx, read);
    } else if (written) {
      SearchRows search_rows(tx, unit_text, fresh);
      if (kind == "graph-loose" || kind == "graph-sequence") {
        written = ingest_scene(tx, read, search_rows);
      }
      if (written) written = search_rows.finish();
    }
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto done = record_file(tx, relative, revision); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return IngestOutcome::kIndexed;
}

// ingest_file; `warn_kept` false leaves out the warning of a file whose rows are kept, for a file
// read again after that warning was given; `deferred_titles` as in FileRead.
std::expected<IngestOutcome, CommandError> read_file_rows(Transaction& tx,
                                                          const std::filesystem::path& root,
                                                          std::string_view relative, bool fresh,
                                                          bool warn_kept,
                                                          SceneTitles* deferred_titles = nullptr) {
  const std::optional<json::Value> unit = paths::unit_for_path(relative);
  if (!unit) return IngestOutcome::kSkipped;

  auto file = paths::read_json(root, relative);
  if (!file) {
    const ErrorKind kind = file.error().kind();
    if (kind == ErrorKind::kNotFound || kind == ErrorKind::kInvalid) {
      if (auto done = delete_unit_rows(tx, root, relative, *unit); !done) {
        return std::unexpected(std::move(done.error()));
      }
      // An invalid file keeps a files row at its current revision, so that it is not read
      // again until it changes; a missing one loses its row.
      std::optional<std::string> revision;
      if (kind == ErrorKind::kInvalid) {
        if (auto path = paths::resolve_in_project(root, relative)) {
          if (auto token = fs::revision_of(*path)) revision = std::move(*token);
        }
      }
      auto done = revision ? record_file(tx, relative, *revision)
                           : run_texts(tx.db(), "DELETE FROM files WHERE path = ?1", {relative});
      if (!done) return std::unexpected(std::move(done.error()));
      return IngestOutcome::kCleared;
    }
    if (warn_kept) {
      spdlog::warn("storloom: could not read {} into the index, so its rows are kept: {}", relative,
                   file.error().to_text());
    }
    if (auto done = unreadable(tx, root, relative); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return IngestOutcome::kKept;
  }

  return ingest_value(tx, root, relative, *unit, file->value, file->revision, fresh,
                      deferred_titles);
}

// Takes the rows and the files row of a file its caller has removed out; a path that names no
// unit is not touched. A file that is there again (another program put it back, and the watcher
// may have read it while the caller waited for the index) is read instead, with `warn_kept` and
// `deferred_titles` as in read_file_rows. It is looked at under the caller's transaction, so a
// reader that read it before has committed already.
std::expected<IngestOutcome, CommandError> forget_rows(Transaction& tx,
                                                       const std::filesystem::path& root,
                                                       std::string_view relative, bool warn_kept,
                                                       SceneTitles* deferred_titles = nullptr) {
  const std::optional<json::Value> unit = paths::unit_for_path(relative);
  if (!unit) return IngestOutcome::kSkipped;
  if (current_revision(root, relative)) {
    return read_file_rows(tx, root, relative, false, warn_kept, deferred_titles);
  }
  if (auto done = delete_unit_rows(tx, root, relative, *unit); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = run_texts(tx.db(), "DELETE FROM files WHERE path = ?1", {relative}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return IngestOutcome::kCleared;
}

// Whether the file its caller wrote, whose token was `revision` after the write, has moved on:
// another program rewrote or removed it since, and the watcher may have read that already while
// the caller waited for the index. The caller then leaves the file to a read, whose rules apply,
// rather than put what it wrote over the later state. Looked at under the caller's transaction,
// so a reader that read the file before has committed already.
bool moved_on_since_written(const std::filesystem::path& root, std::string_view relative,
                            std::string_view revision) {
  const std::optional<std::string> current = current_revision(root, relative);
  return !current || *current != revision;
}

// The rows of a file its caller has just written, from the text it wrote; a path that names no
// unit is not touched. Values are made one file at a time, so a batch of many files never holds
// them all. A file that moved on since (moved_on_since_written), or a text that is not one JSON
// value, is left to a read of the file.
std::expected<IngestOutcome, CommandError> written_rows(Transaction& tx,
                                                        const std::filesystem::path& root,
                                                        std::string_view relative,
                                                        const HeldFile& held, bool warn_kept,
                                                        SceneTitles* deferred_titles) {
  const std::optional<json::Value> unit = paths::unit_for_path(relative);
  if (!unit) return IngestOutcome::kSkipped;
  if (moved_on_since_written(root, relative, held.revision)) {
    return read_file_rows(tx, root, relative, false, warn_kept, deferred_titles);
  }
  auto value = json::parse_strict(held.text);
  if (!value) return read_file_rows(tx, root, relative, false, warn_kept, deferred_titles);
  return ingest_value(tx, root, relative, *unit, *value, held.revision, false, deferred_titles);
}

void count(IngestOutcome outcome, BatchCounts& counts) {
  switch (outcome) {
    case IngestOutcome::kIndexed:
      ++counts.read;
      break;
    case IngestOutcome::kCleared:
      ++counts.removed;
      break;
    case IngestOutcome::kKept:
      ++counts.failed;
      break;
    case IngestOutcome::kSkipped:
      break;
  }
}

}  // namespace

std::expected<IngestOutcome, CommandError> read_again(Transaction& tx,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative) {
  return read_file_rows(tx, root, relative, false, true);
}

std::expected<IngestOutcome, CommandError> ingest_file(Transaction& tx,
                                                       const std::filesystem::path& root,
                                                       std::string_view relative, bool fresh) {
  return read_file_rows(tx, root, relative, fresh, true);
}

std::expected<void, CommandError> update_file_locked(Database& db,
                                                     const std::filesystem::path& root,
                                                     std::string_view relative) {
  auto tx = Transaction::begin(db);
  if (!tx) return db_failure(tx.error());
  auto outcome = ingest_file(*tx, root, relative, false);
  if (!outcome) return std::unexpected(std::move(outcome.error()));  // rolled back by tx
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  return {};
}

std::expected<void, CommandError> update_written_file_locked(Database& db,
                                                             const std::filesystem::path& root,
                                                             std::string_view relative,
                                                             const json::Value& value,
                                                             std::string_view revision) {
  const std::optional<json::Value> unit = paths::unit_for_path(relative);
  if (!unit) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return db_failure(tx.error());
  auto outcome = moved_on_since_written(root, relative, revision)
                     ? read_file_rows(*tx, root, relative, false, true)
                     : ingest_value(*tx, root, relative, *unit, value, revision, false);
  if (!outcome) return std::unexpected(std::move(outcome.error()));  // rolled back by tx
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  return {};
}

std::expected<void, CommandError> forget_file_locked(Database& db,
                                                     const std::filesystem::path& root,
                                                     std::string_view relative) {
  if (!paths::unit_for_path(relative)) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return db_failure(tx.error());
  if (auto done = forget_rows(*tx, root, relative, true); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  return {};
}

std::expected<void, CommandError> ingest_batch_locked(Database& db,
                                                      const std::filesystem::path& root,
                                                      std::span<const std::string> relatives,
                                                      const BatchOptions& options,
                                                      BatchCounts& counts) {
  // A savepoint makes the full-text table write out what it holds, so one per file would cost a
  // rebuild a good part of its time. The files are read without one; when a file's reading
  // fails, the whole chunk is rolled back and read again with a savepoint per file, without
  // repeating the warnings the first reading gave. Read without savepoints, the scenes' titles
  // are carried once at the end (FileRead::deferred_titles); with them, at each loose file, so
  // that a file rolled back takes its carry with it.
  //
  // A failure of the database itself (DbError::of_the_database: busy, full, I/O, damaged) is not
  // the file's: it fails the whole batch, which is rolled back and answers it, so that its caller
  // treats it as the failure of its work and its files are not counted as failed.
  bool guarded = false;
  std::vector<bool> warned(relatives.size(), false);
  for (;;) {
    auto tx = Transaction::begin(db);
    if (!tx) return db_failure(tx.error());
    BatchCounts read;
    bool unguarded_failure = false;
    SceneTitles titles;
    SceneTitles* deferred_titles = guarded ? nullptr : &titles;
    for (std::size_t i = 0; i < relatives.size(); ++i) {
      const std::string& relative = relatives[i];
      std::optional<Savepoint> savepoint;
      if (guarded) {
        auto begun = Savepoint::begin(db);
        if (!begun) return db_failure(begun.error());
        savepoint.emplace(std::move(*begun));
      }
      const HeldFile::State held =
          i < options.held.size() ? options.held[i].state : HeldFile::State::kOnDisk;
      const std::uint64_t database_failures = db.database_failures();
      std::expected<IngestOutcome, CommandError> outcome;
      if (held == HeldFile::State::kWritten) {
        outcome = written_rows(*tx, root, relative, options.held[i], !warned[i], deferred_titles);
      } else if (held == HeldFile::State::kRemoved ||
                 (options.forget_unreadable && !fs::status_readable(root / relative))) {
        outcome = forget_rows(*tx, root, relative, !warned[i], deferred_titles);
      } else {
        bool fresh = false;
        if (options.check_known) {
          auto lookup = db.prepare("SELECT 1 FROM files WHERE path = ?1");
          if (!lookup) return db_failure(lookup.error());
          lookup->bind(1, std::string_view(relative));
          auto known = lookup->step();
          if (!known) return db_failure(known.error());
          fresh = !*known;
        }
        outcome = read_file_rows(*tx, root, relative, fresh, !warned[i], deferred_titles);
      }
      if (!outcome) {
        if (db.database_failures() != database_failures) {
          return std::unexpected(std::move(outcome.error()));  // rolled back by tx
        }
        if (!savepoint) {
          unguarded_failure = true;
          break;
        }
        if (options.failed) {
          options.failed(i, outcome.error());
        } else {
          spdlog::warn("storloom: could not index {}: {}", relative, outcome.error().to_text());
        }
        ++read.failed;
        if (auto undone = savepoint->rollback(); !undone) return db_failure(undone.error());
        continue;
      }
      if (savepoint) {
        if (auto released = savepoint->release(); !released) return db_failure(released.error());
      }
      if (*outcome == IngestOutcome::kKept) warned[i] = true;
      count(*outcome, read);
    }
    if (!unguarded_failure) {
      const std::uint64_t database_failures = db.database_failures();
      auto carried = carry_scene_titles(*tx, titles);
      if (!carried && db.database_failures() != database_failures) return carried;
      if (!carried) unguarded_failure = true;
    }
    if (unguarded_failure) {
      guarded = true;
      tx->rollback();
      continue;
    }
    counts.read += read.read;
    counts.removed += read.removed;
    counts.failed += read.failed;
    if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
    return {};
  }
}

}  // namespace storloom::index::ingest
