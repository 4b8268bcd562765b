#include "commands/backup.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <exception>
#include <thread>
#include <utility>

#include "commands/backup_key.h"
#include "commands/backup_run.h"
#include "commands/command_context.h"
#include "fs/clock.h"
#include "paths/new_project.h"

namespace storloom::commands::backup {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kEvent = "storloom://backup";
constexpr const char* kChooseDrive = "Choose a drive to back up to first.";

bool is_folder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

BackupConfig config_of(const lib::App& app) {
  auto config = app.state<BackupConfig>();
  return config ? *config : BackupConfig{};
}

std::string copy_message(Provider provider) {
  const std::string name(display_name(provider));
  return "StorLoom could not copy the project to " + name + ". Check that " + name +
         " has room and is running.";
}

struct Prepared {
  RunTarget target;
  stdfs::path folder;
  std::string key;
};

// The checks of a start, in their order; the first that fails is the refusal.
std::expected<Prepared, CommandError> prepare(lib::App& app) {
  Settings settings = read_settings(app);
  const std::string root = open_project_path(app);
  if (root.empty()) {
    return std::unexpected(backup_error("No project is open, so there is nothing to back up."));
  }
  if (paths::is_practice_project(app, root)) {
    return std::unexpected(backup_error("The practice project is not backed up."));
  }
  const bool solo = is_solo(settings);
  if (solo && phone_folder_setting(root)) return std::unexpected(backup_error(kPhoneChosen));
  auto resolved = resolve_destination(settings, stdfs::path(root));
  if (!resolved.destination || !solo) return std::unexpected(backup_error(kChooseDrive));
  const Destination& destination = *resolved.destination;
  if (!is_folder(destination.root)) {
    return std::unexpected(backup_error(drive_missing_message(destination.provider)));
  }
  std::string key = project_key(root);
  auto folder = choose_backup_folder(destination.provider, destination.root, root, key);
  if (!folder) {
    return std::unexpected(backup_error("StorLoom could not name this project's backup folder."));
  }
  return Prepared{{root, destination}, std::move(*folder), std::move(key)};
}

void continue_backup(const std::shared_ptr<lib::App>& app);

void run_backup(const std::shared_ptr<lib::App>& app, const Prepared& run) {
  const stdfs::path root(run.target.root);
  std::uint64_t fingerprint = 0;
  RunOutcome outcome;
  try {
    fingerprint = project_fingerprint(root);
    outcome = copy_project(root, run.folder, run.key, fs::wall_clock().now());
  } catch (const std::exception& error) {
    spdlog::error("storloom: the backup run stopped: {}", error.what());
    outcome.whole_failed = true;
  }
  const std::string message = copy_message(run.target.destination.provider);
  bool start_again = false;
  {
    auto lock = lock_backup_state();
    BackupState& state = backup_state();
    start_again = std::exchange(state.start_after_run, false);
    state.running_for.reset();
    if (state.owner != run.target) {
      state = BackupState{};
      state.owner = run.target;
    }
    // A run asked for meanwhile takes the flag over, so nobody sees the runs idle in between.
    state.running = start_again;
    if (outcome.whole_failed) {
      state.problem = message;
    } else {
      state.kept_aside += outcome.kept_aside;
      if (outcome.failed > 0) {
        state.problem = message;
      } else {
        state.last_backup_at = fs::now_millis();
        state.problem.reset();
        state.fingerprint = fingerprint;
      }
    }
  }
  emit_status(*app);
  if (start_again) continue_backup(app);
}

// The run fields for a status: the results only when they are `target`'s (or no project is
// open).
void add_run_status(json::Value& status, bool project_open,
                    const std::optional<RunTarget>& target) {
  auto lock = lock_backup_state();
  const BackupState& state = backup_state();
  const bool mine = !project_open || (target && state.owner == target);
  const bool running_here =
      state.running &&
      (!project_open || (target && (state.running_for == target || state.start_after_run)));
  if (mine && state.last_backup_at) status["lastBackupAt"] = *state.last_backup_at;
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

}  // namespace

std::unique_lock<std::mutex> lock_backup_state() {
  static std::mutex lock;
  return std::unique_lock(lock);
}

BackupState& backup_state() {
  static BackupState* const state = new BackupState;  // never destroyed: runs outlive exit
  return *state;
}

namespace {

// Runs `prepared` on a thread of its own; the caller has set the running flag and its target.
std::expected<void, CommandError> launch(const std::shared_ptr<lib::App>& app, Prepared prepared) {
  emit_status(*app);
  try {
    std::thread([app, run = std::move(prepared)] { run_backup(app, run); }).detach();
  } catch (const std::exception& error) {
    {
      auto lock = lock_backup_state();
      backup_state().running = false;
      backup_state().running_for.reset();
    }
    emit_status(*app);
    return std::unexpected(
        CommandError::internal("StorLoom could not start the backup.", error.what()));
  }
  return {};
}

// The run asked for while the last one ran; the running flag is still set for it.
void continue_backup(const std::shared_ptr<lib::App>& app) {
  auto prepared = prepare(*app);
  if (!prepared) {
    {
      auto lock = lock_backup_state();
      backup_state().running = false;
    }
    emit_status(*app);
    return;
  }
  {
    auto lock = lock_backup_state();
    backup_state().running_for = prepared->target;
  }
  (void)launch(app, std::move(*prepared));
}

}  // namespace

std::expected<void, CommandError> start_backup(const std::shared_ptr<lib::App>& app) {
  auto prepared = prepare(*app);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  {
    auto lock = lock_backup_state();
    BackupState& state = backup_state();
    if (state.running) {
      if (state.running_for != prepared->target) state.start_after_run = true;
      return {};
    }
    state.running = true;
    state.running_for = prepared->target;
  }
  return launch(app, std::move(*prepared));
}

json::Value backup_status(lib::App& app) {
  const std::string root = open_project_path(app);
  if (!root.empty() && paths::is_practice_project(app, root)) {
    return json::Value{{"offered", false}, {"state", "off"}};
  }
  const bool open = !root.empty();
  Settings settings = read_settings(app);
  const bool solo = is_solo(settings);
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
      status["destination"] = phone->name == "StorLoom" ? phone->name + "/" + folder_name
                                                        : phone->name + "/StorLoom/" + folder_name;
      add_run_status(status, open, std::nullopt);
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
                                           project_key(*project))) {
      status["destination"] = folder->string();
    }
  }
  if (!is_folder(destination.root)) {
    status["state"] = "unreachable";
    status["problem"] = drive_missing_message(destination.provider);
    return status;
  }
  std::optional<RunTarget> target;
  if (open) target = RunTarget{root, destination};
  add_run_status(status, open, target);
  return status;
}

json::Value emit_status(lib::App& app) {
  json::Value status = backup_status(app);
  (void)lib::emit_event(app, kEvent, status);
  return status;
}

void reset_backup_state() {
  auto lock = lock_backup_state();
  BackupState& state = backup_state();
  if (state.running) return;
  state = BackupState{};
}

void backup_on_open(const std::shared_ptr<lib::App>& app) {
  reset_backup_state();
  if (auto started = start_backup(app); !started) {
    spdlog::debug("storloom: no backup on open: {}", started.error().to_text());
  }
}

void periodic_backup_loop(const std::shared_ptr<lib::App>& app) {
  for (;;) {
    std::this_thread::sleep_for(config_of(*app).period);
    try {
      const std::string root = open_project_path(*app);
      if (root.empty()) continue;
      Settings settings = read_settings(*app);
      if (!is_solo(settings)) continue;
      ResolvedDestination resolved = resolve_destination(settings, stdfs::path(root));
      if (!resolved.destination && !phone_folder_setting(root)) continue;
      std::optional<RunTarget> target;
      if (resolved.destination) target = RunTarget{root, *resolved.destination};
      bool changed = false;
      {
        auto lock = lock_backup_state();
        const std::uint64_t now = project_fingerprint(root);
        const BackupState& state = backup_state();
        std::optional<std::uint64_t> stored;
        if (target && state.owner == target) stored = state.fingerprint;
        changed = !stored || *stored != now;
      }
      if (changed) (void)start_backup(app);
    } catch (const std::exception& error) {
      spdlog::error("storloom: the periodic backup check failed: {}", error.what());
    }
  }
}

std::expected<json::Value, CommandError> run_command(CommandContext& context) {
  if (auto started = start_backup(context.app_handle()); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return backup_status(context.app());
}

std::expected<json::Value, CommandError> status_command(CommandContext& context) {
  return backup_status(context.app());
}

std::expected<json::Value, CommandError> choose_command(CommandContext& context) {
  lib::App& app = context.app();
  if (!is_solo(read_settings(app))) return std::unexpected(backup_error(kNotSolo));
  if (context.optional_boolean("followDefault").value_or(false)) {
    auto root = no_project_error(app);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto written = write_project_backup_setting(*root, {}); !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else {
    auto provider = context.optional_text("provider");
    auto drive_root = context.optional_text("root");
    std::optional<BackupSetting> chosen;
    if (provider && drive_root) {
      auto known = parse_provider(*provider);
      bool found = false;
      if (known) {
        for (const Drive& drive : find_drives()) {
          found = found || (drive.provider == *known && drive.root.native() == *drive_root);
        }
      }
      if (!found) {
        return std::unexpected(CommandError(ErrorKind::kInvalid,
                                            "That folder is not one of the drives StorLoom found.")
                                   .with_detail("issues", json::Value::array()));
      }
      chosen = BackupSetting{*provider, *drive_root};
    }
    if (context.optional_text("scope") == "default") {
      auto written = update_settings(app, [&](Settings settings) {
        settings.backup = chosen;
        return std::expected<Settings, CommandError>(std::move(settings));
      });
      if (!written) return std::unexpected(std::move(written.error()));
    } else {
      auto root = no_project_error(app);
      if (!root) return std::unexpected(std::move(root.error()));
      ProjectBackupChoice choice;
      choice.kind = chosen ? ProjectBackupChoice::Kind::kDrive : ProjectBackupChoice::Kind::kOff;
      if (chosen) choice.drive = *chosen;
      if (auto written = write_project_backup_setting(*root, choice); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }
  reset_backup_state();
  (void)start_backup(context.app_handle());
  return emit_status(app);
}

}  // namespace storloom::commands::backup
