/*
 * Puts project files back to the content recorded for an earlier version, or removes those the
 * version lacked. Restoring units compares that version's path-to-oid map with a fresh scan of the
 * project and turns the differences into targets. Writing them starts with a plan that loads the
 * wanted objects and stores the current contents, then appends a record naming those contents, and
 * only then touches project files, several at once. That order lets a failed restore be rolled
 * back from memory, while the record still names the earlier contents.
 */
#include "versions/operations.h"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "fs/atomic_file.h"
#include "fs/clock.h"
#include "fs/flush_queue.h"
#include "fs/regular_file.h"
#include "paths/project_files.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "paths/units.h"
#include "versions/journal.h"
#include "versions/objects.h"
#include "versions/records.h"
#include "versions/scan.h"

namespace storloom::versions {

namespace stdfs = std::filesystem;

// A file that is already absent counts as removed. The folder is only noted in `folders` here, so
// a removal is not known to be durable until the caller runs `folders.flush()`.
std::expected<void, CommandError> put_or_remove_file(const stdfs::path& root,
                                                     const stdfs::path& path,
                                                     const std::optional<std::string>& bytes,
                                                     fs::FolderFlushes& folders) {
  if (bytes) return paths::write_project_file(root, path, *bytes, folders);
  folders.add(path.parent_path());
  const std::error_code error = paths::remove_project_file(root, path);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(CommandError::from_io(error));
  }
  return {};
}

CommandError unknown_part_error() {
  return CommandError::invalid_without_issues("StorLoom does not know that part of a project.");
}

}  // namespace storloom::versions

namespace storloom::versions::operations {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

// The same failure, saying that it came before anything was written.
CommandError nothing_changed(const CommandError& error) {
  // Kind and details are carried over, so a caller that branches on them sees the same failure;
  // only the message grows. Use it only before the first project file is written.
  CommandError said(error.kind(), error.message() + " Nothing in the project was changed.");
  for (const auto& [key, value] : error.details()) said.with_detail(key, value);
  return said;
}

// The file a target writes: inside the project by the resolver, and neither named in nor led by
// a link to a reserved folder (for a new file, its nearest existing folder decides).
std::expected<stdfs::path, CommandError> target_file(const stdfs::path& root,
                                                     std::string_view relative) {
  if (!paths::may_write(relative, paths::WritePolicy::kRestore)) {
    return std::unexpected(paths::outside_project(relative));
  }
  auto resolved = paths::resolve_in_project(root, relative);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::error_code error;
  // The first check saw only the spelling given; this one judges where links lead.
  // `lexically_relative` compares names without touching the disk, so `root` must itself be
  // canonical, or a file inside it would yield a path starting with "..".
  const stdfs::path reached = stdfs::weakly_canonical(*resolved, error);
  if (error || !paths::may_write(reached.lexically_relative(root).generic_string(),
                                 paths::WritePolicy::kRestore)) {
    return std::unexpected(paths::outside_project(relative));
  }
  return std::move(*resolved);
}

// One step per target, at the same index as its target and its entry in `changes`. Both contents
// stay in memory until the restore ends, `previous` being what a rollback writes.
struct Planned {
  stdfs::path file;
  // The content to write; none removes the file.
  std::optional<std::string> content;
  // What the file held before; none when it did not exist.
  std::optional<std::string> previous;
};

// Every path checked and every object read before the current contents are stored; those are on
// the device, with their folders, when it answers (one batch: a flush per object and per shard
// folder, all issued together).
std::expected<std::vector<Planned>, CommandError> plan(const stdfs::path& root,
                                                       const stdfs::path& versions,
                                                       const std::vector<Target>& targets,
                                                       std::vector<FileChange>& changes) {
  std::vector<Planned> planned;
  planned.reserve(targets.size());
  // A missing or damaged object ends the plan here, before the batch below has stored anything.
  for (const Target& target : targets) {
    auto file = target_file(root, target.path);
    if (!file) return std::unexpected(std::move(file.error()));
    Planned step{std::move(*file), std::nullopt, std::nullopt};
    if (target.oid) {
      auto bytes = read_object(versions, *target.oid);
      if (!bytes) return std::unexpected(nothing_changed(bytes.error()));
      step.content = std::move(*bytes);
    }
    planned.push_back(std::move(step));
  }
  // An early return destroys the batch, which removes the temporaries it had written.
  ObjectBatch objects(versions);
  for (std::size_t i = 0; i < planned.size(); ++i) {
    auto current = fs::read_regular(planned[i].file);
    // Stays empty when the file does not exist, so the record tells an absent file from an empty
    // one, which has an oid.
    std::optional<std::string> oid;
    if (current) {
      auto stored = objects.store(*current);
      if (!stored) return std::unexpected(nothing_changed(stored.error()));
      oid = std::move(*stored);
      planned[i].previous = std::move(*current);
    } else if (current.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(nothing_changed(CommandError::from_io(current.error())));
    }
    changes.push_back(FileChange{targets[i].path, std::move(oid)});
  }
  // Must succeed before the caller appends its record, since a line may name only objects that are
  // whole on the device.
  if (auto durable = objects.make_durable(); !durable) {
    return std::unexpected(nothing_changed(durable.error()));
  }
  return planned;
}

}  // namespace

Value RestoreOutcome::to_value() const {
  return Value{{"refused", refused}, {"restored", restored}, {"unchanged", unchanged}};
}

std::expected<void, CommandError> write_restore(const stdfs::path& root,
                                                const stdfs::path& versions,
                                                const std::vector<Target>& targets,
                                                std::string_view from) {
  // With nothing to change, no record is appended either.
  if (targets.empty()) return {};
  std::vector<FileChange> changes;
  auto planned = plan(root, versions, targets, changes);
  if (!planned) return std::unexpected(std::move(planned.error()));

  const BeforeRestore record{fs::now_millis(), std::string(from), std::move(changes)};
  // Appended before the first project file changes, so a process that dies midway leaves a record
  // of what the files held.
  if (auto appended = append_json_line(versions, kRestoresFile, record); !appended) {
    return std::unexpected(nothing_changed(appended.error()));
  }

  // Several files at once, each flushed before its rename; each folder once, after the last,
  // before answering. A file named twice is written once, with its last content.
  fs::FolderFlushes folders;
  std::vector<char> written(planned->size(), 0);
  std::mutex mutex;
  std::optional<CommandError> failure;
  {
    // Walking backwards marks the earlier mentions: for targets a, b, a, index 2 and index 1 are
    // new to `later`, while index 0 finds a there and is skipped. Without this, two tasks could
    // write the same file at once and either content could win.
    std::vector<char> named_again(planned->size(), 0);
    std::set<stdfs::path> later;
    for (std::size_t i = planned->size(); i-- > 0;) {
      named_again[i] = !later.insert((*planned)[i].file).second;
    }
    fs::FlushQueue writes;
    for (std::size_t i = 0; i < planned->size(); ++i) {
      if (named_again[i]) continue;
      const Planned& step = (*planned)[i];
      // `i` is copied because the loop moves on before the task may run; the rest is captured by
      // reference and has to outlive the queue.
      writes.add([&, i] {
        {
          // Once one write has failed, tasks that have not started do nothing. The lock is
          // released before the write so that writes can overlap; one already under way may still
          // succeed, and is then marked for rollback.
          std::lock_guard lock(mutex);
          if (failure) return std::error_code();
        }
        auto put = put_or_remove_file(root, step.file, step.content, folders);
        std::lock_guard lock(mutex);
        if (put) {
          written[i] = 1;
        } else if (!failure) {
          // Only the first failure is kept, and it travels in `failure`; the queue itself is told
          // of success either way.
          failure = std::move(put.error());
        }
        return std::error_code();
      });
    }
    (void)writes.finish();
  }
  if (failure) {
    // The record stays: it names what every file held, so it can bring them back too.
    for (std::size_t i = 0; i < planned->size(); ++i) {
      // Only completed steps are put back; an empty `previous` removes a file the restore had
      // created. Errors here are dropped, so the caller gets the failure that started the
      // rollback.
      if (written[i]) {
        (void)put_or_remove_file(root, (*planned)[i].file, (*planned)[i].previous, folders);
      }
    }
  }
  // Runs after a rollback as well, so the folders are flushed for whichever contents ended up in
  // place.
  folders.flush();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<RestoreOutcome, CommandError> restore_units(
    const stdfs::path& root, const stdfs::path& versions, std::string_view version_id,
    const std::optional<std::vector<Value>>& units) {
  auto version = state_at(versions, version_id);
  if (!version) return std::unexpected(std::move(version.error()));
  auto current = scan_project(root);
  if (!current) return std::unexpected(std::move(current.error()));

  std::vector<Value> candidates;
  // Without a list, candidates come from the version alone, so a file added to the project since
  // then is left as it is. It is removed only when its unit is asked for by name.
  if (units) {
    candidates = *units;
  } else {
    for (const auto& [path, oid] : *version) {
      if (auto unit = paths::unit_for_path(path)) candidates.push_back(std::move(*unit));
    }
  }

  RestoreOutcome outcome;
  std::vector<Target> targets;
  for (Value& unit : candidates) {
    auto path = paths::path_for_unit(unit);
    if (!path) {
      // An unknown unit is reported and skipped; the others are still restored.
      outcome.refused.push_back(
          Value{{"failure", unknown_part_error().to_value()}, {"unit", unit}});
      continue;
    }
    auto then = version->find(*path);
    auto now = current->find(*path);
    const bool in_version = then != version->end();
    const bool in_project = now != current->end();
    // Oids stand for contents, so no file is read to compare them. In the version with oid A and
    // in the project with oid B gives a write; only in the project gives a removal; equal oids, or
    // absent from both, gives unchanged.
    if (in_version && (!in_project || now->second != then->second)) {
      targets.push_back(Target{*path, then->second});
    } else if (!in_version && in_project) {
      targets.push_back(Target{*path, std::nullopt});
    } else {
      outcome.unchanged.push_back(std::move(unit));
      continue;
    }
    // Listed before anything is written, which holds because a failed write below discards the
    // whole outcome.
    outcome.restored.push_back(std::move(unit));
  }
  if (auto written = write_restore(root, versions, targets, version_id); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return outcome;
}

}  // namespace storloom::versions::operations
