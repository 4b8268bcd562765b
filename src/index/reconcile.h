// The pass that brings the index in step with the project folder when a project opens.
//
// Without the completeness marker it is a full rebuild: every table is emptied, every file under
// entities/, graphs/ and scripts/ is read, and the marker is written at the end (also when some
// files failed, which have no `files` row and are read again next time). With the marker it is a
// catch-up: only files whose revision differs from their `files` row, or that have none, or that
// hold an id and could not be read last time (ingest::unreadable), are read, and rows of files
// that are gone are forgotten.
//
// The index lock is taken for one query or one transaction of at most kBatchChunk files and let
// go between them, so the watcher and saving commands interleave at chunk boundaries; the closing
// flag is looked at before each chunk, and a raised flag ends the pass with `stopped` set (and no
// marker). Any thread; never takes the AppState lock or the write lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "error/command_error.h"
#include "index/project_index.h"

namespace storloom::index::ingest {

struct ReconcileReport {
  std::uint64_t read = 0;
  std::uint64_t removed = 0;  // files cleared by their reading, and vanished files forgotten
  std::uint64_t failed = 0;
  bool rebuilt = false;
  bool stopped = false;
};

std::expected<ReconcileReport, CommandError> reconcile(index::ProjectIndex& index,
                                                       const std::filesystem::path& root);

}  // namespace storloom::index::ingest
