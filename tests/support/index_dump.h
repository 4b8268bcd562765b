// A stable text form of an index's tables for comparing whole indexes in tests: one section per
// table, rows sorted, revisions and times replaced by placeholders and search rows joined to
// the file they came from instead of showing row ids.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fs/clock.h"
#include "fs/file_ops.h"
#include "index/database.h"
#include "index/project_index.h"

namespace storloom::index::testing {

// With `keep_revisions` the recorded revisions are shown too: two indexes of the same folder
// state must agree on them.
std::string dump_index(Database& db, bool keep_revisions = false);
// The same for a project's shared index, under its lock.
std::string dump_index(ProjectIndex& index, bool keep_revisions = false);

// The dump of what a read of the project folder as it is now gives, in an index of its own.
std::string fresh_dump(const std::filesystem::path& root, bool keep_revisions = false);

// The dump of what the index thread's first pass (ingest::reconcile, a full read of the folders
// it reads) gives for the project folder as it is now, in an index of its own.
std::string fresh_pass_dump(const std::filesystem::path& root, bool keep_revisions = false);

// Every file below `root`, as sorted project-relative paths.
std::vector<std::string> project_files(const std::filesystem::path& root);

// Reads every file of the project into the (empty) index in one batch.
void read_project(Database& db, const std::filesystem::path& root);

// A fresh index of the current version in `folder`.
Database fresh_index(const std::filesystem::path& folder);

// A wall clock stopped at one moment, so that written times are stable.
class FixedClock : public fs::WallClock {
 public:
  timespec now() const override { return timespec{1'700'000'000, 0}; }
};

// File operations that refuse to open files whose path ends with `suffix`, as files the system
// will not let us read (the tests run as root, so permission bits would not do).
class UnreadableFile : public fs::FileOps {
 public:
  explicit UnreadableFile(std::string suffix) : suffix_(std::move(suffix)) {}
  std::expected<int, std::error_code> open_read(const std::filesystem::path& path) override {
    if (path.generic_string().ends_with(suffix_)) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return FileOps::open_read(path);
  }

 private:
  std::string suffix_;
};

// The fixture project checked in beside the index tests (tests/index/fixtures), for any program
// built from a folder of tests/.
std::filesystem::path fixture_project();

}  // namespace storloom::index::testing
