#include "studio/apply.h"

#include <sys/stat.h>

#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "audio/takes.h"
#include "fs/revision.h"
#include "index/index_ops.h"
#include "paths/project_io.h"
#include "paths/units.h"
#include "studio/guards.h"
#include "studio/project_files.h"
#include "studio/record.h"

namespace storloom::studio {
namespace {

// One checked write or removal.
struct Change {
  const json::Value* entry;
  std::filesystem::path target;
  Guard guard;
};

const std::string& path_of(const json::Value& entry) {
  return entry.at("path").get_ref<const std::string&>();
}

// The `oid` of an agreement: none when left out or null.
std::optional<std::string_view> oid_of(const json::Value& agreement) {
  auto it = agreement.find("oid");
  if (it == agreement.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

CommandError take_without_oid(std::string_view path) {
  json::Value issue{{"message", "a take is agreed by its hash"}, {"path", std::string(path)}};
  return CommandError(ErrorKind::kInvalid,
                      "StorLoom could not keep track of one of those takes, so nothing was "
                      "changed.")
      .with_detail("issues", json::Value::array({std::move(issue)}));
}

// What the check hands on: every write and removal resolved with its guard, and the agreements
// and forgets split between project files and takes. Entries point into the request.
struct Checked {
  std::vector<Change> writes;
  std::vector<Change> removals;
  std::vector<const json::Value*> file_agreements;
  std::vector<const json::Value*> take_agreements;
  std::vector<std::string_view> file_forgets;
  std::vector<std::string_view> take_forgets;
};

// What the writes and removals did, in the request's order.
struct Done {
  std::vector<std::string> written;
  std::vector<std::string> removed;  // every removal that went ahead
  std::size_t files_removed = 0;     // those that found a file to remove
  std::set<std::string_view> skipped;
  json::Value skipped_list = json::Value::array();

  // Notes a path whose guard no longer held.
  void skip(const std::string& path) {
    skipped.insert(path);
    skipped_list.push_back(path);
  }
};

// Check, the request: the path rule and resolution of every write and removal, the oid forms,
// the agreements' and forgets' paths, repeats, and the JSON of every text.
// Reads the request and resolves paths below the root; changes nothing.
// Held: the write lock and the project lock (the caller's); not the index lock.
std::expected<Checked, CommandError> check_request(const std::filesystem::path& root,
                                                   const ApplyRequest& request) {
  Checked checked;
  for (const json::Value& agreement : request.agree) {
    (audio::takes::is_take_path(path_of(agreement)) ? checked.take_agreements
                                                    : checked.file_agreements)
        .push_back(&agreement);
  }
  for (const std::string& path : request.forget) {
    (audio::takes::is_take_path(path) ? checked.take_forgets : checked.file_forgets)
        .push_back(path);
  }
  for (const json::Value* take : checked.take_agreements) {
    const std::optional<std::string_view> oid = oid_of(*take);
    if (!oid) return std::unexpected(take_without_oid(path_of(*take)));
    if (auto valid = check_oid(path_of(*take), oid); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  for (const auto* list : {&request.write, &request.remove}) {
    auto& changes = list == &request.write ? checked.writes : checked.removals;
    for (const json::Value& entry : *list) {
      auto target = check_project_file(root, path_of(entry));
      if (!target) return std::unexpected(std::move(target.error()));
      changes.push_back({&entry, std::move(*target), guard_of(entry)});
    }
  }
  for (const auto* changes : {&checked.writes, &checked.removals}) {
    for (const Change& change : *changes) {
      if (auto valid = check_oid(path_of(*change.entry), change.guard); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  for (const json::Value* agreement : checked.file_agreements) {
    const std::string& path = path_of(*agreement);
    if (!is_project_file(path)) return std::unexpected(refuse_non_project_file(path));
    if (auto valid = check_oid(path, oid_of(*agreement)); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  for (std::string_view path : checked.file_forgets) {
    if (!is_project_file(path)) return std::unexpected(refuse_non_project_file(path));
  }
  std::set<std::string_view> named;
  for (const auto* changes : {&checked.writes, &checked.removals}) {
    for (const Change& change : *changes) {
      if (!named.insert(path_of(*change.entry)).second) {
        return std::unexpected(named_twice(path_of(*change.entry)));
      }
    }
  }
  for (const Change& write : checked.writes) {
    const auto& text = write.entry->at("text").get_ref<const std::string&>();
    if (auto json = require_json_text(path_of(*write.entry), text); !json) {
      return std::unexpected(std::move(json.error()));
    }
  }
  return checked;
}

// Check, the agreement: studio.json must be there and readable; a folder without one is no
// studio project and is refused.
// Reads studio.json; changes nothing.
// Held: the write lock and the project lock; not the index lock.
std::expected<Record, CommandError> read_agreement(const std::filesystem::path& root) {
  auto read = read_record(root);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    return std::unexpected(CommandError::unsupported(
        "studio",
        "This project is kept only on this computer, so there is nothing to bring in from a "
        "studio."));
  }
  return std::move(**read);
}

// What the index takes of a file just written: the text written, at the token the file has now.
// A file whose status cannot be read, or that no longer has the length written, was changed by
// another program meanwhile and is read from the folder instead; so is one whose token has moved
// when its batch runs (index::ingest::HeldFile).
index::ingest::HeldFile held_after_write(const std::filesystem::path& target,
                                         std::string_view text) {
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) != text.size()) {
    return {};
  }
  return {index::ingest::HeldFile::State::kWritten, text, fs::revision_of_status(status)};
}

// Index: the written files, from the text written, then the removed ones, brought in while the
// writing goes on. Each full chunk (index::ingest::kBatchChunk) goes to a worker thread as one
// batch (index::ingest::ingest_batch, one transaction), one batch at a time and in order, so the
// index's work overlaps the writes' waits on the disk. A file whose rows cannot be written keeps
// its old ones and the others go on; the first such failure is then the answer, with that file
// left for the next open to read and studio.json as it was. A batch that fails as a whole, or is
// stopped by the project's closing, ends the indexing there and leaves the rest to the next open
// as a kill would (the project lock held here keeps the closing from happening).
// Changes the index only; reads only a written file whose status moved.
// Held: the write lock and the project lock; each batch takes the index lock for its
// transaction and lets other threads waiting for it (the watcher) in between.
class Indexing {
 public:
  Indexing(index::ProjectIndex& index, const std::filesystem::path& root)
      : index_(index), root_(root) {}
  Indexing(const Indexing&) = delete;
  Indexing& operator=(const Indexing&) = delete;
  // Reached without finish() only when the writing left by an exception: the batch running is
  // waited for, since it uses this object, and its own outcome, an exception too, is dropped.
  ~Indexing() {
    if (running_.valid()) running_.wait();
  }

  void written(const std::string& path, index::ingest::HeldFile held) {
    add(path, std::move(held));
  }
  void removed(const std::string& path) {
    add(path, {.state = index::ingest::HeldFile::State::kRemoved});
  }

  // Hands on what is left and waits for every batch: the first failure, if any.
  std::expected<void, CommandError> finish() {
    send();
    wait();
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

 private:
  struct Batch {
    std::vector<std::string> paths;
    std::vector<index::ingest::HeldFile> held;
  };

  void add(const std::string& path, index::ingest::HeldFile held) {
    pending_.paths.push_back(path);
    pending_.held.push_back(std::move(held));
    if (pending_.paths.size() >= index::ingest::kBatchChunk) send();
  }

  // Waits for the batch before, then starts the pending one unless indexing has ended.
  void send() {
    Batch batch = std::exchange(pending_, {});
    wait();
    if (ended_ || batch.paths.empty()) return;
    running_ = std::async(std::launch::async, [this, batch = std::move(batch)] { run(batch); });
  }

  void wait() {
    if (running_.valid()) running_.get();
  }

  // On the worker; the members it sets are read only after wait().
  void run(const Batch& batch) {
    index::ingest::BatchOptions options;
    options.held = batch.held;
    options.failed = [this](std::size_t, const CommandError& failure) {
      if (!failure_) failure_ = failure;
    };
    index::ingest::BatchCounts counts;
    auto end = index::ingest::ingest_batch(index_, root_, batch.paths, options, counts);
    if (!end) {
      if (!failure_) failure_ = std::move(end.error());
      ended_ = true;
    } else if (*end == index::ingest::BatchEnd::kStopped) {
      ended_ = true;
    }
  }

  index::ProjectIndex& index_;
  const std::filesystem::path& root_;
  Batch pending_;
  std::future<void> running_;
  std::optional<CommandError> failure_;
  bool ended_ = false;
};

// Write: every write, then every removal, whose guard still holds on the file as it is now; the
// others are skipped. Each file is replaced whole by the atomic writer (or removed, with the
// folders it leaves empty), so a kill leaves every file old or new; a failure stops at that file
// with the ones before it changed and handed to `indexing`, and studio.json untouched.
// Reads the guarded files; changes project files, and hands each one changed to `indexing`.
// Held: the write lock and the project lock, so no save passes its revision check between a
// guard's read and the write over it; not the index lock.
std::expected<Done, CommandError> write_files(const std::filesystem::path& root,
                                              const Checked& checked, Indexing& indexing) {
  Done done;
  for (const Change& write : checked.writes) {
    const std::string& path = path_of(*write.entry);
    auto matches = still_matches(write.target, write.guard);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) {
      done.skip(path);
      continue;
    }
    // The rising-time rewrite: a save holding the file's old revision token is refused after it.
    const auto& text = write.entry->at("text").get_ref<const std::string&>();
    if (auto written = paths::write_project_file(root, write.target, text, true); !written) {
      return std::unexpected(std::move(written.error()));
    }
    done.written.push_back(path);
    indexing.written(path, held_after_write(write.target, text));
  }
  for (const Change& removal : checked.removals) {
    const std::string& path = path_of(*removal.entry);
    auto matches = still_matches(removal.target, removal.guard);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) {
      done.skip(path);
      continue;
    }
    auto gone = paths::remove_in_project(root, path);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) ++done.files_removed;
    remove_empty_parents(root, path);
    done.removed.push_back(path);
    indexing.removed(path);
  }
  return done;
}

// Record: the agreements and forgets folded into the record, then studio.json rewritten whole
// by the atomic writer (a kill or failure leaves the old one). A file agreement or forget on a
// skipped path leaves its entry as it was; a file agreement without an oid takes the oid of the
// file's bytes now, or drops the entry when nothing is there. Takes are agreed by their oid.
// Reads the files of agreements without an oid; changes studio.json only.
// Held: the write lock and the project lock; not the index lock.
std::expected<void, CommandError> record_agreements(const std::filesystem::path& root,
                                                    const Checked& checked, const Done& done,
                                                    Record record) {
  for (const json::Value* agreement : checked.file_agreements) {
    const std::string& path = path_of(*agreement);
    if (done.skipped.contains(path)) continue;
    const std::string& revision = agreement->at("revision").get_ref<const std::string&>();
    if (const std::optional<std::string_view> oid = oid_of(*agreement)) {
      record.files[path] = Agreed{revision, std::string(*oid)};
      continue;
    }
    auto current = current_oid_at(root, path);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) {
      record.files[path] = Agreed{revision, std::move(**current)};
    } else {
      record.files.erase(path);
    }
  }
  for (std::string_view path : checked.file_forgets) {
    if (!done.skipped.contains(path)) record.files.erase(std::string(path));
  }
  for (const json::Value* take : checked.take_agreements) {
    record.takes[path_of(*take)] = std::string(*oid_of(*take));
  }
  for (std::string_view path : checked.take_forgets) record.takes.erase(std::string(path));
  return write_record(root, record);
}

// The answer and the units of what was written and removed.
Applied applied_of(Done done) {
  const std::size_t written = done.written.size();
  std::vector<std::string> changed = std::move(done.written);
  changed.insert(changed.end(), done.removed.begin(), done.removed.end());
  return Applied{json::Value{{"removed", done.files_removed},
                             {"skipped", std::move(done.skipped_list)},
                             {"written", written}},
                 paths::units_for_paths(changed), written + done.files_removed > 0};
}

}  // namespace

std::expected<Applied, CommandError> apply_changes(const std::filesystem::path& root,
                                                   index::ProjectIndex& index,
                                                   const ApplyRequest& request) {
  auto checked = check_request(root, request);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto record = read_agreement(root);
  if (!record) return std::unexpected(std::move(record.error()));
  // Nothing on disk has changed before this point.
  Indexing indexing(index, root);
  auto done = write_files(root, *checked, indexing);
  // What was written is indexed even when a later write failed.
  auto indexed = indexing.finish();
  if (!done) return std::unexpected(std::move(done.error()));
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (auto recorded = record_agreements(root, *checked, *done, std::move(*record)); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return applied_of(std::move(*done));
}

}  // namespace storloom::studio
