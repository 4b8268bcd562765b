// The open project's index: one database connection behind a poisonable lock, and a closing flag.
//
// Lives as long as any holder of its shared handle (the session, the index thread, the watcher,
// every command that received one from require_project). The connection is used by one thread at
// a time, under the lock, held for one query or one transaction (work that writes goes through
// write(), which never holds it while another program's lock is waited for); a holder that leaves
// by an exception poisons it and every later user gets "StorLoom's index is in an inconsistent
// state. Restart StorLoom.". Lock order: state::WRITE_LOCK, then AppState's project lock, then this
// lock (or the durable store's, or the asset scope's), each only when taken at all; see
// state/app_state.h. storloom_audio_peaks takes AppState's lock and then this one for its cache
// lookup, and this one alone for its store, holding neither while it decodes. storloom_studio_apply
// holds the first two and takes this one per chunk of files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>

#include "error/command_error.h"
#include "error/poisonable_mutex.h"
#include "index/database.h"

namespace storloom::index {

inline constexpr const char* kIndexPoisoned =
    "StorLoom's index is in an inconsistent state. Restart StorLoom.";

class ProjectIndex {
 public:
  explicit ProjectIndex(index::Database database) : database_(std::move(database)) {}

  using Guard = PoisonableMutex<index::Database>::Guard;
  // The connection, or the "internal" failure of a poisoned lock. The caller counts as waiting
  // until it has the lock.
  std::expected<Guard, CommandError> lock();

  // For work that writes the index: runs `work` with the connection under the lock, and with
  // the connection's busy wait off (NoBusyWait), so that a write lock another program holds fails
  // it at once, before it has read or written anything (every write begins by taking that lock).
  // Then the lock is let go for a step of kBusyStep, so that commands that only read are never
  // held behind another program's lock, and the work runs again: until it gets through, until the
  // connection's busy timeout has been spent since its first run, or until the project begins
  // closing, which ends the step at once. The last failure is then answered; any other answer is
  // the work's own. `work` may therefore run more than once, and answers busy only from its start.
  using WriteWork = std::function<std::expected<void, CommandError>(Database&)>;
  std::expected<void, CommandError> write(const WriteWork& work);
  static constexpr std::chrono::milliseconds kBusyStep{20};

  // How many threads wait for the lock just now.
  int waiting() const { return waiting_.load(); }
  // For long work that takes the lock again and again (a chunk at a time): called between two
  // holds, it lets those who wait for the lock take it first. The mutex is not fair, and a thread
  // that locks again at once would otherwise keep a save waiting behind chunk after chunk. Waits
  // until nobody is waiting, for at most kMostStepAside.
  void let_waiters_in() const;
  static constexpr std::chrono::milliseconds kMostStepAside{50};

  // Raised when the session is dropped: long work on the index stops at its next check.
  bool closing() const { return closing_.load(); }
  void mark_closing();
  // Waits for `pause`, or only until the flag is raised when that comes first (at once when it is
  // up already): the drop that raised it joins the thread that waits. Answers closing().
  bool wait_unless_closing(std::chrono::milliseconds pause) const;

 private:
  PoisonableMutex<index::Database> database_;
  std::atomic<bool> closing_{false};
  // What a wait for the flag sleeps on. The flag is raised under the mutex, so that a wait that
  // has just found it down cannot miss its rise.
  mutable std::mutex closing_mutex_;
  mutable std::condition_variable closing_raised_;
  std::atomic<int> waiting_{0};
};

}  // namespace storloom::index
