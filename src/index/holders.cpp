#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "index/ingest.h"
#include "index/ingest_kinds.h"
#include "paths/units.h"

namespace storloom::index::ingest {
namespace {

using Result = std::expected<void, CommandError>;

std::string_view kind_name(Keyed keyed) { return keyed == Keyed::kEntity ? "entity" : "document"; }

// The text a two-parameter query answers; none when it answers no row.
std::expected<std::optional<std::string>, CommandError> one_text(Transaction& tx,
                                                                 std::string_view sql,
                                                                 std::string_view first,
                                                                 std::string_view second) {
  auto statement = tx.db().prepare(sql);
  if (!statement) return std::unexpected(statement.error().to_command_error());
  statement->bind(1, first).bind(2, second);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error().to_command_error());
  if (!*row) return std::optional<std::string>();
  return statement->optional_text(0);
}

std::expected<std::optional<std::string>, CommandError> one_text(Transaction& tx,
                                                                 std::string_view sql,
                                                                 std::string_view parameter) {
  auto found = query_one_text(tx.db(), sql, parameter);
  if (!found) return std::unexpected(found.error().to_command_error());
  return std::move(*found);
}

// The id whose rows the file gave, if any.
std::expected<std::optional<std::string>, CommandError> id_given_by(Transaction& tx, Keyed keyed,
                                                                    std::string_view relative) {
  return one_text(tx,
                  keyed == Keyed::kEntity ? "SELECT id FROM entities WHERE path = ?1"
                                          : "SELECT id FROM documents WHERE path = ?1",
                  relative);
}

// The id the file is listed as holding, if any.
std::expected<std::optional<std::string>, CommandError> held_by(Transaction& tx,
                                                                std::string_view relative) {
  return one_text(tx, "SELECT id FROM holders WHERE path = ?1", relative);
}

// The file that gave the id's rows, if any.
std::expected<std::optional<std::string>, CommandError> giver_of(Transaction& tx, Keyed keyed,
                                                                 std::string_view id) {
  return one_text(tx,
                  keyed == Keyed::kEntity ? "SELECT path FROM entities WHERE id = ?1"
                                          : "SELECT path FROM documents WHERE id = ?1",
                  id);
}

// The holder that gives the id's rows: of the files whose last read could read them, the one at
// the id's own place, else the first in path order.
std::expected<std::optional<std::string>, CommandError> first_holder(Transaction& tx, Keyed keyed,
                                                                     std::string_view id) {
  return one_text(tx,
                  "SELECT path FROM holders WHERE kind = ?1 AND id = ?2 AND readable = 1 "
                  "ORDER BY own DESC, path LIMIT 1",
                  kind_name(keyed), id);
}

// Deletes the rows of `id` that the file at `relative` gave, and no rows of another file.
Result delete_given_rows(Transaction& tx, Keyed keyed, std::string_view relative,
                         std::string_view id) {
  if (keyed == Keyed::kEntity) return delete_entity_rows(tx, relative, id);
  if (auto done = run_texts(tx.db(), "DELETE FROM documents WHERE path = ?1", {relative}); !done) {
    return done;
  }
  // A script's lines are found under its id; a scene's cards under its scene, named by its path.
  const std::optional<json::Value> unit = paths::unit_for_path(relative);
  if (!unit || json::text_member(*unit, "kind") != "script") return {};
  const std::string unit_text = json::value_to_string(*unit);
  SearchRows rows(tx, unit_text, false);
  return rows.finish();
}

// An id whose holders changed, to be settled.
using Settling = std::pair<Keyed, std::string>;

// The ids waiting to be settled by the settle() running on this thread, if one runs. Settling an
// id reads a file again through the common read of a file, which may free other ids and call
// settle() for them; they wait here instead of nesting, so that the depth never grows with the
// number of files that held one id.
struct WorkList {
  std::deque<Settling> waiting;
  std::set<Settling> queued;

  void add(Keyed keyed, std::string_view id) {
    Settling item{keyed, std::string(id)};
    if (queued.insert(item).second) waiting.push_back(std::move(item));
  }
};
thread_local WorkList* active_work = nullptr;

// Makes the first holder of `id` (first_holder) the one that gives its rows: the rows given by
// another file are deleted and the first is read again. A file read again that no longer holds the
// id leaves the list of its holders, and one that cannot be read is passed over from then on
// (unreadable); either way the next one is tried. When no holder can be read, the one that gave
// the rows while it could keeps them.
Result settle_one(Transaction& tx, const std::filesystem::path& root, Keyed keyed,
                  std::string_view id) {
  std::optional<std::string> tried;
  for (;;) {
    auto first = first_holder(tx, keyed, id);
    if (!first) return std::unexpected(std::move(first.error()));
    auto giver = giver_of(tx, keyed, id);
    if (!giver) return std::unexpected(std::move(giver.error()));
    if (*first == *giver) return {};
    if (!*first) {
      auto held = held_by(tx, **giver);
      if (!held) return std::unexpected(std::move(held.error()));
      if (*held == id) return {};
      return delete_given_rows(tx, keyed, **giver, id);
    }
    // A file read again that neither gave the rows, nor left, nor failed to be read: reading it
    // once more would change nothing.
    if (*first == tried) return {};
    if (*giver) {
      if (auto done = delete_given_rows(tx, keyed, **giver, id); !done) return done;
    }
    if (auto read = read_again(tx, root, **first); !read) {
      return std::unexpected(std::move(read.error()));
    }
    tried = std::move(*first);
  }
}

// settle_one for `id` and every id it frees in turn; inside another settle(), `id` waits on that
// one's list.
Result settle(Transaction& tx, const std::filesystem::path& root, Keyed keyed,
              std::string_view id) {
  if (active_work != nullptr) {
    active_work->add(keyed, id);
    return {};
  }
  struct Active {
    WorkList work;
    Active() { active_work = &work; }
    ~Active() { active_work = nullptr; }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
  } active;
  WorkList& work = active.work;
  work.add(keyed, id);
  while (!work.waiting.empty()) {
    Settling next = std::move(work.waiting.front());
    work.waiting.pop_front();
    work.queued.erase(next);
    if (auto done = settle_one(tx, root, next.first, next.second); !done) return done;
  }
  return {};
}

}  // namespace

bool at_own_place(std::string_view relative, const json::Value& unit) {
  return paths::path_for_unit(unit) == relative;
}

std::expected<Claimed, CommandError> claim(Transaction& tx, const std::filesystem::path& root,
                                           const Holding& holding, bool fresh) {
  const Keyed keyed = holding.keyed;
  const std::string_view relative = holding.relative;
  const std::string_view id = holding.id;
  std::optional<std::string> given;
  std::optional<std::string> held;
  if (!fresh) {
    auto found = id_given_by(tx, keyed, relative);
    if (!found) return std::unexpected(std::move(found.error()));
    given = std::move(*found);
    found = held_by(tx, relative);
    if (!found) return std::unexpected(std::move(found.error()));
    held = std::move(*found);
  }
  {
    auto statement = tx.db().prepare(
        "INSERT INTO holders (path, kind, id, own, readable) VALUES (?1, ?2, ?3, ?4, 1) "
        "ON CONFLICT (path) DO UPDATE SET kind = excluded.kind, id = excluded.id, "
        "own = excluded.own, readable = 1");
    if (!statement) return std::unexpected(statement.error().to_command_error());
    statement->bind(1, relative)
        .bind(2, kind_name(keyed))
        .bind(3, id)
        .bind(4, static_cast<std::int64_t>(holding.own ? 1 : 0));
    if (auto done = statement->run(); !done) {
      return std::unexpected(done.error().to_command_error());
    }
  }
  // The id this file gave or held before passes to its next holder.
  if (given && *given != id) {
    if (auto done = delete_given_rows(tx, keyed, relative, *given); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = settle(tx, root, keyed, *given); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (held && *held != id && held != given) {
    if (auto done = settle(tx, root, keyed, *held); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  auto first = first_holder(tx, keyed, id);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first != relative) {
    if (given == id) {
      if (auto done = delete_given_rows(tx, keyed, relative, id); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    if (auto done = settle(tx, root, keyed, id); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Settling may have read this file again underneath this read and made it the giver; its rows
    // are then written over as they are now.
    auto giver = giver_of(tx, keyed, id);
    if (!giver) return std::unexpected(std::move(giver.error()));
    if (*giver == relative) return Claimed{.gives = true, .gave = true};
    return Claimed{};
  }
  auto giver = giver_of(tx, keyed, id);
  if (!giver) return std::unexpected(std::move(giver.error()));
  if (*giver && **giver != relative) {
    if (auto done = delete_given_rows(tx, keyed, **giver, id); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // Read from the rows as they are now: settling another id may have read this file again.
  return Claimed{.gives = true, .gave = *giver == relative};
}

std::expected<void, CommandError> unreadable(Transaction& tx, const std::filesystem::path& root,
                                             std::string_view relative) {
  auto kind = one_text(tx, "SELECT kind FROM holders WHERE path = ?1 AND readable = 1", relative);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!*kind) return {};
  auto id = held_by(tx, relative);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return {};
  const Keyed keyed = **kind == kind_name(Keyed::kEntity) ? Keyed::kEntity : Keyed::kDocument;
  if (auto done = run_texts(tx.db(), "UPDATE holders SET readable = 0 WHERE path = ?1", {relative});
      !done) {
    return done;
  }
  return settle(tx, root, keyed, **id);
}

std::expected<void, CommandError> release(Transaction& tx, const std::filesystem::path& root,
                                          Keyed keyed, std::string_view relative) {
  auto given = id_given_by(tx, keyed, relative);
  if (!given) return std::unexpected(std::move(given.error()));
  if (auto done = run_texts(tx.db(), "DELETE FROM holders WHERE path = ?1", {relative}); !done) {
    return done;
  }
  if (!*given) return {};
  if (auto done = delete_given_rows(tx, keyed, relative, **given); !done) return done;
  return settle(tx, root, keyed, **given);
}

}  // namespace storloom::index::ingest
