// Failures of a project's index database as they come from outside while it is open: another
// connection holds its write lock, or it has no room left. Either can be set and lifted again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "durable/db_probe.h"
#include "index/index_ops.h"
#include "index/open_index.h"
#include "index/project_index.h"

namespace storloom::index::testing {

// The app's busy timeout and its pauses between attempts, each divided by `divisor`: a test that
// makes the database fail keeps them in proportion and waits a fraction of their time.
struct Timing {
  OpenSettings open;
  ingest::AttemptSettings attempts;
};
inline Timing timing_divided_by(int divisor) {
  Timing timing;
  timing.open.busy_timeout_ms /= divisor;
  timing.attempts.first_pause /= divisor;
  timing.attempts.later_pause /= divisor;
  return timing;
}

// How many failures of the database itself (DbError::of_the_database) the index's connection has
// met so far.
inline std::uint64_t database_failures(ProjectIndex& index) {
  auto db = index.lock();
  if (!db) throw std::runtime_error(db.error().to_text());
  return (*db)->database_failures();
}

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

  // Lifts the fault `after` this call, on a thread of its own that the answer joins when it goes.
  std::jthread lift_after(std::chrono::milliseconds after) {
    return std::jthread([this, after] {
      std::this_thread::sleep_for(after);
      set(false);
    });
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
