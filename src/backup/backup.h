// Backups of a solo project into a cloud-drive folder: the backup runs the App owns (their
// state and the thread of the run under way), starting a run (at most one at a time, on a thread
// of its own), the status object the window shows and receives with "storloom://backup", the
// backup on open, the periodic loop and the choice of a destination.
//
// The state's results (last backup, problem, copies kept aside, fingerprint) belong to the
// project and destination of the run that gave them: with a project open they count only when
// they are that project's and destination's. A start that meets a run for another project or
// destination answers success and is remembered; when that run has ended, the same thread runs
// again for the project open then.
//
// The run thread holds the App only weakly, locking it to send a status and to prepare a run asked
// for meanwhile; it shares nothing else with its owner but BackupRuns::Shared. The exit steps stop
// the runs (no run starts any more, the run under way ends at its next file) and join the thread
// within BackupRuns::exit_wait, then the exit goes on; dropping BackupRuns does the same and joins
// without a bound. A part file a run cut off leaves ("<name>.storloom-part") is replaced when the
// next run copies that name.
//
// Locks: the state's lock (BackupRuns::Shared::mutex) is taken alone, never while another lock is
// held or an event is sent; state::project_path is read before it. `thread_lock` is held by a
// start, a stop and the owner's destruction through their join, and is taken before the state's
// lock, never after it. A run takes no project lock nor the write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backup/drives.h"
#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"

namespace storloom::backup {

// Managed on the App to change the defaults (tests, the harness); absent: the defaults.
struct BackupConfig {
  // The wait before each periodic check.
  std::chrono::milliseconds period{600'000};
};

// The project and destination a run is for, or whose results the state holds.
struct RunTarget {
  std::string root;
  Destination destination;
  friend bool operator==(const RunTarget&, const RunTarget&) = default;
};

struct BackupState {
  bool running = false;
  std::optional<RunTarget> running_for;
  // A start met a run for another target: start again when it ends.
  bool start_after_run = false;
  std::optional<RunTarget> owner;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> problem;
  std::uint64_t kept_aside = 0;
  std::optional<std::uint64_t> fingerprint;
};

// The App's backup runs (a managed state).
class BackupRuns {
 public:
  // What the run thread shares with its owner, so that a thread let go (the last App dropped on
  // that very thread) never outlives what it uses.
  struct Shared {
    std::mutex mutex;  // the state's lock
    std::condition_variable changed;
    BackupState state;     // guarded by mutex
    bool closed = false;   // guarded by mutex; no run starts any more
    bool working = false;  // guarded by mutex; the run thread has work left
    // The run under way ends at its next file.
    std::atomic<bool> stop{false};
  };

  BackupRuns() = default;
  // Stops the runs and joins the thread (let go when it is the calling thread).
  ~BackupRuns();
  BackupRuns(const BackupRuns&) = delete;
  BackupRuns& operator=(const BackupRuns&) = delete;

  // Under the state's lock.
  BackupState snapshot() const;
  // Whether a stop was asked.
  bool stopping() const { return shared->stop.load(); }
  // Waits up to `bound` until the run thread has no work left and joins it. False: it still
  // works. Not from the run thread.
  bool settle(std::chrono::milliseconds bound);
  // From now on no run starts and the run under way ends at its next file; then settle(bound).
  bool stop(std::chrono::milliseconds bound);

  // How long the exit step waits for the run under way; set before the first start (tests).
  std::chrono::milliseconds exit_wait{3000};

  const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex thread_lock;
  std::thread thread;  // guarded by thread_lock; the latest run's, joined by the next start
};

// The exit step: stops the runs of `runs` within its exit_wait, logging what it left running.
void stop_runs_at_exit(BackupRuns& runs);

std::expected<void, CommandError> start_backup(const std::shared_ptr<framework::App>& app);
json::Value backup_status(framework::App& app);
json::Value emit_status(framework::App& app);
// Clears the results when no run is under way.
void reset_backup_state(framework::App& app);
void backup_on_open(const std::shared_ptr<framework::App>& app);
// Never returns.
void periodic_backup_loop(const std::shared_ptr<framework::App>& app);

// Where the backups of a solo install go, as the window chose it.
struct DestinationChoice {
  // The open project follows the install's default again; the other members are not read.
  bool follow_default = false;
  // The drive chosen; with either missing, backups are off.
  std::optional<std::string> provider;
  std::optional<std::string> root;
  // The choice becomes the install's default instead of the open project's own.
  bool install_default = false;
};

// Records the choice (refused unless the install is solo, a project choice unless one is open,
// a drive unless find_drives found it), clears the results, starts a run and answers the status it
// sends.
std::expected<json::Value, CommandError> choose_destination(
    const std::shared_ptr<framework::App>& app, const DestinationChoice& choice);

}  // namespace storloom::backup
