// Failures of a project's index database as they come from outside while it is open: another
// connection holds its write lock, or it has no room left. Either can be set and lifted again.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "durable/db_probe.h"
#include "index/open_index.h"
#include "index/project_index.h"

namespace storloom::index::testing {

// Enough text for one file that its rows need pages a database at its size limit does not have.
inline std::string many_words(int count = 8000) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

class DatabaseFault {
 public:
  enum class Kind {
    kLocked,  // a second connection holds the write lock (BEGIN EXCLUSIVE), as another program
    kFull,    // the index's connection may not grow the file (PRAGMA max_page_count at its size)
  };

  DatabaseFault(Kind kind, ProjectIndex& index, const std::filesystem::path& root)
      : kind_(kind), index_(index) {
    if (kind == Kind::kLocked) {
      other_ = std::make_unique<storloom::testing::DbProbe>(database_path(root));
    }
  }
  ~DatabaseFault() {
    try {
      set(false);
    } catch (const std::exception&) {
      // A test that failed midway leaves the fault to the database's end.
    }
  }

  void set(bool on) {
    if (on == on_) return;
    on_ = on;
    if (kind_ == Kind::kLocked) {
      other_->exec(on ? "BEGIN EXCLUSIVE" : "ROLLBACK");
      return;
    }
    // A limit below the file's size stops at its size; the default limit is far above any test's.
    auto db = index_.lock();
    if (!db) throw std::runtime_error(db.error().to_text());
    if (!(*db)->exec(on ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823")) {
      throw std::runtime_error("cannot set the page limit");
    }
  }

  // SQLite's text for the failure, as CommandError::from_sqlite shows it in "cause".
  std::string cause() const {
    return kind_ == Kind::kLocked ? "database is locked (code 5)"
                                  : "database or disk is full (code 13)";
  }

 private:
  Kind kind_;
  ProjectIndex& index_;
  std::unique_ptr<storloom::testing::DbProbe> other_;
  bool on_ = false;
};

}  // namespace storloom::index::testing
