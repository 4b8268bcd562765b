// Applying what the studio sends to the open project: guarded writes and removals, the index
// brought along in chunks of files, and the agreement updated in the same call.
//
// Everything is checked before the first change, so a refusal leaves the files and studio.json
// as they were. No journal: each file and then the record go through the atomic writer, so a kill
// leaves every file and the record whole; a set applied only in part is what a failure midway
// leaves too (its files show as "changed", later guards protect them, the next open indexes them).
//
// The caller holds state::WRITE_LOCK and then AppState's project lock for the whole call, so no
// save can pass its revision check between a guard's read and the write over it. The index lock is
// taken once per chunk of files inside; other threads waiting for it (the watcher) get it
// between chunks.
//
// The steps, in order: check the request and read the agreement (nothing changed yet), write the
// files whose guards still hold while a worker thread brings the index along behind the writes,
// then write the agreement.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::index {
class ProjectIndex;
}  // namespace storloom::index

namespace storloom::studio {

// The four lists as the command layer read them (records as objects; a missing list is empty).
struct ApplyRequest {
  std::vector<json::Value> write;   // {path, text, ifOid?}
  std::vector<json::Value> remove;  // {path, ifOid?}
  std::vector<json::Value> agree;   // {path, revision, oid?}
  std::vector<std::string> forget;
};

struct Applied {
  json::Value answer;              // {written, removed, skipped}
  std::vector<json::Value> units;  // of the written, then removed paths; each once
  bool index_changed = false;      // written + removed > 0
};

std::expected<Applied, CommandError> apply_changes(const std::filesystem::path& root,
                                                   index::ProjectIndex& index,
                                                   const ApplyRequest& request);

}  // namespace storloom::studio
