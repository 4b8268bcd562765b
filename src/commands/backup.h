// Backups of a solo project into a cloud-drive folder: the process-wide backup state, starting a
// run (at most one at a time, on a thread of its own that is never joined), the status object
// the window shows and receives with "storloom://backup", the backup on open, the periodic loop
// and the commands.
//
// The state's results (last backup, problem, copies kept aside, fingerprint) belong to the
// project and destination of the run that gave them: with a project open they count only when
// they are that project's and destination's. A start that meets a run for another project or
// destination answers success and is remembered; when that run has ended, a run starts for the
// project open then.
//
// Locks: the state's lock is taken alone, never while another lock is held or an event is sent;
// commands::project_path is read before it. A run takes no project lock nor the write lock. The
// exit path stops nothing here: a run or the periodic thread simply ends with the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/backup_drives.h"
#include "error/command_error.h"
#include "json/json.h"
#include "lib/app.h"

namespace storloom::commands {
class CommandContext;
}

namespace storloom::commands::backup {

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

// The one process-wide state, locked.
std::unique_lock<std::mutex> lock_backup_state();
// Only under lock_backup_state().
BackupState& backup_state();

std::expected<void, CommandError> start_backup(const std::shared_ptr<lib::App>& app);
json::Value backup_status(lib::App& app);
json::Value emit_status(lib::App& app);
// Clears the results when no run is under way.
void reset_backup_state();
void backup_on_open(const std::shared_ptr<lib::App>& app);
// Never returns.
void periodic_backup_loop(const std::shared_ptr<lib::App>& app);

std::expected<json::Value, CommandError> run_command(CommandContext& context);
std::expected<json::Value, CommandError> status_command(CommandContext& context);
std::expected<json::Value, CommandError> choose_command(CommandContext& context);

}  // namespace storloom::commands::backup
