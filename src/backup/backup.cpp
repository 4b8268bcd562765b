/*
 * Copies the open project into its backup folder on a run thread and tells the window how that
 * stands. A start passes the checks of prepare, claims the running flag under the state's lock and
 * lets launch make the thread; run_thread copies, records the result and goes round again when
 * another target was asked for meanwhile. Starts, the run thread and the status builder meet in
 * BackupRuns::Shared, where `running` keeps two runs from overlapping and `working` tells a
 * waiting exit when the thread is finished. emit_status takes the state's lock through snapshot,
 * so call it with that mutex released.
 */
#include "backup/backup.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <thread>
#include <utility>

#include "backup/run.h"
#include "fs/clock.h"
#include "fs/folders.h"
#include "paths/new_project.h"
#include "paths/project_key.h"

namespace storloom::backup {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kEvent = "storloom://backup";
constexpr const char* kChooseDrive = "Choose a drive to back up to first.";

using fs::is_folder;

// Falls back to a default BackupConfig when none is managed. The periodic loop asks again before
// each sleep, so a changed period counts from the next wait.
BackupConfig config_of(const framework::App& app) {
  auto config = app.state<BackupConfig>();
  return config ? *config : BackupConfig{};
}

std::string copy_message(Provider provider) {
  const std::string name(display_name(provider));
  return "StorLoom could not copy the project to " + name + ". Check that " + name +
         " has room and is running.";
}

// What a run needs to copy without the App: the target its results are filed under, the folder to
// write to and the project's key.
struct Prepared {
  RunTarget target;
  stdfs::path folder;
  std::string key;
};

// The checks of a start, in their order; the first that fails is the refusal.
std::expected<Prepared, CommandError> prepare(framework::App& app) {
  settings::Settings settings = settings::read_settings(app);
  const std::string root = open_project_path(app);
  if (root.empty()) {
    return std::unexpected(backup_error("No project is open, so there is nothing to back up."));
  }
  if (paths::is_practice_project(app.folders().data, root)) {
    return std::unexpected(backup_error("The practice project is not backed up."));
  }
  const bool solo = is_solo(settings);
  if (solo && phone_folder_setting(root)) return std::unexpected(backup_error(kPhoneChosen));
  auto resolved = resolve_destination(settings, stdfs::path(root));
  // An install that is not solo gets the same refusal as one with no destination.
  if (!resolved.destination || !solo) return std::unexpected(backup_error(kChooseDrive));
  const Destination& destination = *resolved.destination;
  // The drive must be there before a folder on it is chosen, so a missing drive is reported by
  // name and not as a naming failure.
  if (!is_folder(destination.root)) {
    return std::unexpected(backup_error(drive_missing_message(destination.provider)));
  }
  std::string key = paths::project_key(root);
  auto folder = choose_backup_folder(destination.provider, destination.root, root, key);
  if (!folder) {
    return std::unexpected(backup_error("StorLoom could not name this project's backup folder."));
  }
  return Prepared{{root, destination}, std::move(*folder), std::move(key)};
}

std::shared_ptr<BackupRuns> runs_of(const framework::App& app) { return app.state<BackupRuns>(); }

struct Copied {
  std::uint64_t fingerprint = 0;  // the project's before the copy
  RunOutcome outcome;
};

// Copies the project of `run`, ending at the next file once a stop is asked.
Copied copy_run(const Prepared& run, const std::atomic<bool>& stop) {
  const stdfs::path root(run.target.root);
  Copied copied;
  // Nothing may escape here: an exception leaving the thread's function would end the whole
  // program. It becomes a failed run instead.
  try {
    // Taken before the copy, so that an edit made while files are being copied leaves the stored
    // value out of date and the next periodic check starts another run.
    copied.fingerprint = project_fingerprint(root);
    copied.outcome = copy_project(root, run.folder, run.key, fs::wall_clock().now(), &stop);
  } catch (const std::exception& error) {
    spdlog::error("storloom: the backup run stopped: {}", error.what());
    copied.outcome.whole_failed = true;
  }
  return copied;
}

// Records what the run of `target` gave; answers whether a run was asked for meanwhile, which
// then takes the running flag over, so nobody sees the runs idle in between.
bool record(BackupRuns::Shared& shared, const RunTarget& target, const Copied& copied,
            const std::string& message) {
  std::lock_guard lock(shared.mutex);
  BackupState& state = shared.state;
  // Reads the request and clears it in one step. Once the runs are closed the request is dropped,
  // and the running flag falls to false below.
  const bool start_again = std::exchange(state.start_after_run, false) && !shared.closed;
  state.running_for.reset();
  // Results of another project or destination must not mix with these, so they are wiped first.
  // The running flag is set after this, since the wipe clears it too.
  if (state.owner != target) {
    state = BackupState{};
    state.owner = target;
  }
  state.running = start_again;
  const RunOutcome& outcome = copied.outcome;
  if (outcome.whole_failed) {
    state.problem = message;
  } else {
    // Adds up over the runs of one target: 2 files kept aside, then 1, makes 3. It counts for a
    // stopped or partly failed run as well.
    state.kept_aside += outcome.kept_aside;
    if (outcome.failed > 0) {
      // A run with failed files keeps the time and fingerprint of the last full success. One
      // stopped without failures changes neither those nor the problem, as it proves nothing about
      // the files it did not reach.
      state.problem = message;
    } else if (!outcome.stopped) {
      state.last_backup_at = fs::now_millis();
      state.problem.reset();
      state.fingerprint = copied.fingerprint;
    }
  }
  return start_again;
}

// The run asked for while the last one ran, for the project open now; none when it cannot start
// (the running flag is then cleared).
std::optional<Prepared> follow_up(framework::App& app, BackupRuns::Shared& shared) {
  // Done without the state's lock, because it reads settings and looks at the disk. The runs may
  // be closed in the meantime, hence the second look at `closed` below.
  auto prepared = prepare(app);
  {
    std::lock_guard lock(shared.mutex);
    if (prepared && !shared.closed) {
      shared.state.running_for = prepared->target;
      return std::move(*prepared);
    }
    shared.state.running = false;
    // A start that came in during prepare found the running flag set and left its request here. It
    // goes too, since no run is left to serve it.
    shared.state.start_after_run = false;
  }
  // Sent after the block has released the mutex, which the status takes again; std::mutex cannot
  // be locked twice by one thread.
  emit_status(app);
  return std::nullopt;
}

// The run thread: `run`, then each run asked for meanwhile. It holds the App only while it sends
// the status and prepares the next run; once the App is gone it touches only `shared`.
void run_thread(std::shared_ptr<BackupRuns::Shared> shared, std::weak_ptr<framework::App> weak,
                Prepared run) {
  // The running flag is this thread's, for a run it will not make.
  bool holding = false;
  for (;;) {
    const bool start_again = record(*shared, run.target, copy_run(run, shared->stop),
                                    copy_message(run.target.destination.provider));
    std::optional<Prepared> next;
    // This pointer may turn out to be the last one. The App, and BackupRuns with it, is then
    // destroyed on this thread when the branch ends, so the code after it uses only `shared` and
    // locals.
    if (auto app = weak.lock()) {
      emit_status(*app);
      if (start_again) {
        next = follow_up(*app, *shared);
        if (next) emit_status(*app);
      }
    } else {
      // record left the running flag set for a run that cannot be prepared without the App, so it
      // is cleared at the end.
      holding = start_again;
    }
    // The last App may have gone just now, and BackupRuns with it (which asks for the stop).
    if (!next) break;
    // follow_up has already set the flag and the target for this run, so giving it up means
    // clearing both.
    if (shared->stop) {
      holding = true;
      break;
    }
    run = std::move(*next);
  }
  std::lock_guard lock(shared->mutex);
  // Cleared only when the flag is still this thread's. Otherwise a new start may already have set
  // it for its own run and be waiting in launch to join this thread.
  if (holding) {
    shared->state.running = false;
    shared->state.running_for.reset();
    shared->state.start_after_run = false;
  }
  shared->working = false;
  shared->changed.notify_all();
}

// The run fields for a status: the results only when they are `target`'s (or no project is
// open).
void add_run_status(json::Value& status, const BackupState& state, bool project_open,
                    const std::optional<RunTarget>& target) {
  // With a project open but no target, nothing counts as its own, so its state comes out as
  // "waiting".
  const bool mine = !project_open || (target && state.owner == target);
  // A remembered start counts as running here: while project A is being copied and B, now open,
  // has asked for a run, B shows "backing-up".
  const bool running_here =
      state.running &&
      (!project_open || (target && (state.running_for == target || state.start_after_run)));
  if (mine && state.last_backup_at) status["lastBackupAt"] = *state.last_backup_at;
  // The first match wins: a run under way hides an old problem, and a problem hides an old
  // success. After a success and then a failure the state is "failed", with lastBackupAt still
  // sent.
  if (running_here) {
    status["state"] = "backing-up";
  } else if (mine && state.problem) {
    status["state"] = "failed";
    status["problem"] = *state.problem;
  } else if (mine && state.last_backup_at) {
    status["state"] = "backed-up";
  } else {
    status["state"] = "waiting";
  }
  if (mine && state.kept_aside > 0) {
    status["keptAside"] = state.kept_aside;
    status["notice"] = state.kept_aside == 1
                           ? std::string("1 file was kept aside: the backup had a newer copy.")
                           : std::to_string(state.kept_aside) +
                                 " files were kept aside: the backup had newer copies.";
  }
}

void add_run_status(json::Value& status, const framework::App& app, bool project_open,
                    const std::optional<RunTarget>& target) {
  auto runs = runs_of(app);
  add_run_status(status, runs ? runs->snapshot() : BackupState{}, project_open, target);
}

// Runs `prepared` on the thread of `runs`; the caller has set the running flag and its target.
std::expected<void, CommandError> launch(const std::shared_ptr<framework::App>& app,
                                         BackupRuns& runs, Prepared prepared) {
  emit_status(*app);
  BackupRuns::Shared& shared = *runs.shared;
  // Taken before the state's lock, in the order settle uses too. It is held until the new thread
  // is stored, so a stop cannot miss a thread being made.
  std::lock_guard threads(runs.thread_lock);
  // The last run's thread has sent its last status or is about to.
  if (runs.thread.joinable()) runs.thread.join();
  {
    std::lock_guard lock(shared.mutex);
    // The runs were closed after start_backup claimed the flag. The claim is undone and the start
    // still answers success, as it does when it finds them closed itself.
    if (shared.closed) {
      shared.state.running = false;
      shared.state.running_for.reset();
      return {};
    }
    // Set before the thread exists. Set afterwards, it could overwrite the false of a run that had
    // already ended, and settle would wait for nothing.
    shared.working = true;
  }
  try {
    runs.thread = std::thread(run_thread, runs.shared, std::weak_ptr<framework::App>(app),
                              std::move(prepared));
  } catch (const std::exception& error) {
    {
      // Without this, later starts would find the running flag set and answer success without any
      // run being made.
      std::lock_guard lock(shared.mutex);
      shared.state.running = false;
      shared.state.running_for.reset();
      shared.working = false;
    }
    shared.changed.notify_all();
    emit_status(*app);
    return std::unexpected(
        CommandError::internal("StorLoom could not start the backup.", error.what()));
  }
  return {};
}

// No run starts any more; the one under way ends at its next file.
void close_runs(BackupRuns::Shared& shared) {
  // Nothing here sets these flags back. `closed` is read under the mutex, while `stop` is atomic
  // because the copy polls it without the lock.
  std::lock_guard lock(shared.mutex);
  shared.closed = true;
  shared.stop = true;
}

}  // namespace

BackupRuns::~BackupRuns() {
  // Comes before the join, so the wait lasts no longer than the rest of the file being copied.
  close_runs(*shared);
  std::lock_guard threads(thread_lock);
  if (!thread.joinable()) return;
  // The last App can be let go on the run thread itself, which cannot join itself; it touches
  // nothing but `shared` from then on.
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroying a std::thread that is still joinable ends the program, so it has to be let go
    // here.
    thread.detach();
  } else {
    thread.join();
  }
}

BackupState BackupRuns::snapshot() const {
  std::lock_guard lock(shared->mutex);
  return shared->state;
}

bool BackupRuns::settle(std::chrono::milliseconds bound) {
  std::lock_guard threads(thread_lock);
  {
    std::unique_lock lock(shared->mutex);
    // Returns at once when no run is working. After a timeout the thread stays joinable, and a
    // later settle, start or the destructor joins it.
    if (!shared->changed.wait_for(lock, bound, [&] { return !shared->working; })) return false;
  }
  if (thread.joinable()) thread.join();
  return true;
}

bool BackupRuns::stop(std::chrono::milliseconds bound) {
  close_runs(*shared);
  return settle(bound);
}

void stop_runs_at_exit(BackupRuns& runs) {
  bool working = false;
  {
    // Read before the stop, which leaves `working` false when it succeeds; afterwards nobody could
    // tell whether a run was cut short.
    std::lock_guard lock(runs.shared->mutex);
    working = runs.shared->working;
  }
  if (!runs.stop(runs.exit_wait)) {
    spdlog::warn("storloom: the backup run under way did not stop within {} ms of the exit",
                 runs.exit_wait.count());
  } else if (working) {
    spdlog::info("storloom: the backup run under way stopped at exit");
  }
}

std::expected<void, CommandError> start_backup(const std::shared_ptr<framework::App>& app) {
  auto prepared = prepare(*app);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto runs = runs_of(*app);
  if (!runs) {
    return std::unexpected(CommandError::internal("StorLoom could not start the backup.",
                                                  "BackupRuns is not managed"));
  }
  {
    std::lock_guard lock(runs->shared->mutex);
    BackupState& state = runs->shared->state;
    if (runs->shared->closed) return {};
    if (state.running) {
      // A start for the target already being copied adds nothing and is dropped; one for another
      // target makes the run thread go round again.
      if (state.running_for != prepared->target) state.start_after_run = true;
      return {};
    }
    // Set under the same lock as the check above, so of two starts at once only one reaches
    // launch.
    state.running = true;
    state.running_for = prepared->target;
  }
  return launch(app, *runs, std::move(*prepared));
}

json::Value backup_status(framework::App& app) {
  const std::string root = open_project_path(app);
  if (!root.empty() && paths::is_practice_project(app.folders().data, root)) {
    return json::Value{{"offered", false}, {"state", "off"}};
  }
  const bool open = !root.empty();
  settings::Settings settings = settings::read_settings(app);
  const bool solo = is_solo(settings);
  // "off" stays for an install that is not solo and for one with no destination; the later
  // branches replace it.
  json::Value status{{"offered", solo}, {"state", "off"}};
  if (!solo) return status;
  std::optional<stdfs::path> project;
  if (open) project = stdfs::path(root);
  ResolvedDestination resolved = resolve_destination(settings, project);
  if (open) status["followsDefault"] = resolved.follows_default;
  if (settings.backup) {
    if (auto fallback = destination_from_setting(*settings.backup)) {
      status["defaultProvider"] = provider_id(fallback->provider);
      status["defaultRoot"] = fallback->root;
    }
  }
  if (open) {
    if (auto phone = phone_folder_setting(*project)) {
      const std::string folder_name = project->filename().string();
      status["root"] = phone->name;
      // For a project folder "Film", a phone folder "StorLoom" gives "StorLoom/Film", and "Docs"
      // gives "Docs/StorLoom/Film".
      status["destination"] = phone->name == "StorLoom" ? phone->name + "/" + folder_name
                                                        : phone->name + "/StorLoom/" + folder_name;
      add_run_status(status, app, open, std::nullopt);
      return status;
    }
  }
  if (!resolved.destination) return status;
  const Destination& destination = *resolved.destination;
  status["provider"] = provider_id(destination.provider);
  status["root"] = destination.root;
  for (const Drive& drive : find_drives()) {
    if (drive.provider == destination.provider && drive.root.native() == destination.root &&
        drive.account) {
      status["account"] = *drive.account;
      break;
    }
  }
  if (open) {
    if (auto folder = choose_backup_folder(destination.provider, destination.root, *project,
                                           paths::project_key(*project))) {
      status["destination"] = folder->string();
    }
  }
  // Answers before the run fields are added, so an unreachable drive shows neither the last backup
  // nor a run under way.
  if (!is_folder(destination.root)) {
    status["state"] = "unreachable";
    status["problem"] = drive_missing_message(destination.provider);
    return status;
  }
  std::optional<RunTarget> target;
  // Built from the same root and destination as in prepare, so it compares equal to the target of
  // a run.
  if (open) target = RunTarget{root, destination};
  add_run_status(status, app, open, target);
  return status;
}

json::Value emit_status(framework::App& app) {
  json::Value status = backup_status(app);
  (void)framework::emit_event(app, kEvent, status);
  return status;
}

void reset_backup_state(framework::App& app) {
  auto runs = runs_of(app);
  if (!runs) return;
  std::lock_guard lock(runs->shared->mutex);
  // Wiping the state now would clear the running flag and let a second run start beside the first.
  // record drops results of another target anyway.
  if (runs->shared->state.running) return;
  runs->shared->state = BackupState{};
}

void backup_on_open(const std::shared_ptr<framework::App>& app) {
  reset_backup_state(*app);
  // A refusal is normal here, for example with no drive chosen, so it goes to the debug log and
  // not to the user.
  if (auto started = start_backup(app); !started) {
    spdlog::debug("storloom: no backup on open: {}", started.error().to_text());
  }
}

void periodic_backup_loop(const std::shared_ptr<framework::App>& app) {
  for (;;) {
    // Sleeps first, so the first check comes one period after the loop starts: 10 minutes with the
    // default 600,000 ms.
    std::this_thread::sleep_for(config_of(*app).period);
    // Inside the loop, so an exception costs one round and the next check still comes.
    try {
      const std::string root = open_project_path(*app);
      if (root.empty()) continue;
      settings::Settings settings = settings::read_settings(*app);
      if (!is_solo(settings)) continue;
      ResolvedDestination resolved = resolve_destination(settings, stdfs::path(root));
      if (!resolved.destination && !phone_folder_setting(root)) continue;
      std::optional<RunTarget> target;
      if (resolved.destination) target = RunTarget{root, *resolved.destination};
      const std::uint64_t now = project_fingerprint(root);
      std::optional<std::uint64_t> stored;
      if (auto runs = runs_of(*app)) {
        const BackupState state = runs->snapshot();
        if (target && state.owner == target) stored = state.fingerprint;
      }
      // With 41 stored, a project now at 41 is left alone and one at 57 is backed up. No stored
      // value, as before the first full success, counts as changed.
      const bool changed = !stored || *stored != now;
      if (changed) (void)start_backup(app);
    } catch (const std::exception& error) {
      spdlog::error("storloom: the periodic backup check failed: {}", error.what());
    }
  }
}

std::expected<json::Value, CommandError> choose_destination(
    const std::shared_ptr<framework::App>& handle, const DestinationChoice& choice) {
  framework::App& app = *handle;
  if (!is_solo(settings::read_settings(app))) return std::unexpected(backup_error(kNotSolo));
  if (choice.follow_default) {
    auto root = no_project_error(app);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto written = write_project_backup_setting(*root, {}); !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else {
    const std::optional<std::string>& provider = choice.provider;
    const std::optional<std::string>& drive_root = choice.root;
    std::optional<settings::BackupSetting> chosen;
    if (provider && drive_root) {
      auto known = parse_provider(*provider);
      bool found = false;
      if (known) {
        for (const Drive& drive : find_drives()) {
          found = found || (drive.provider == *known && drive.root.native() == *drive_root);
        }
      }
      // An unknown provider name ends here too, as no drive was compared with it.
      if (!found) {
        return std::unexpected(CommandError::invalid_without_issues(
            "That folder is not one of the drives StorLoom found."));
      }
      chosen = settings::BackupSetting{*provider, *drive_root};
    }
    if (choice.install_default) {
      auto written = settings::update_settings(app, [&](settings::Settings settings) {
        // Only this field changes; an empty choice clears it, which turns the default off.
        settings.backup = chosen;
        return std::expected<settings::Settings, CommandError>(std::move(settings));
      });
      if (!written) return std::unexpected(std::move(written.error()));
    } else {
      auto root = no_project_error(app);
      if (!root) return std::unexpected(std::move(root.error()));
      // Hides the parameter of the same name until the end of this block.
      ProjectBackupChoice choice;
      choice.kind = chosen ? ProjectBackupChoice::Kind::kDrive : ProjectBackupChoice::Kind::kOff;
      if (chosen) choice.drive = *chosen;
      if (auto written = write_project_backup_setting(*root, choice); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }
  // If a run is under way this clears nothing, and the start below is remembered when its target
  // differs. The start's refusal, as when backups were just turned off, is ignored because the
  // status sent next shows the outcome.
  reset_backup_state(app);
  (void)start_backup(handle);
  return emit_status(app);
}

}  // namespace storloom::backup
