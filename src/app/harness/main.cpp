// storloom-harness: see harness.h. Folders follow HOME and XDG_*; dialog answers come from the
// file named by STORLOOM_HARNESS_DIALOGS: one a line, "yes", "no" or "fail" for questions,
// "folder PATH" or "folder" (cancelled) for the folder picker, "open PATH" / "open" and
// "save PATH" / "save" for the open and save panels, each kind from its own queue; none left: no,
// or cancelled. With STORLOOM_HARNESS_DIALOG_LOG set, each dialog asked appends one JSON line
// (kind, title, filter, extensions, suggested) to the file it names.
// While the file named by STORLOOM_HARNESS_HOLD_INDEX exists, reading files into the index waits
// before each chunk, so scripts can look at a project whose index is still being read. With
// STORLOOM_HARNESS_ALLOW_LOOPBACK_FETCH=1, picture fetches also accept 127.0.0.0/8 and ::1.
// STORLOOM_HARNESS_CLOCK_MS pins the core's wall clock (time stamps it sends or stores) to that
// many milliseconds since 1970; the kernel's own clocks and file times are left alone.
// STORLOOM_HARNESS_AGENTS_PORT sets the AI agents' port (0: a free one, read back from the
// listen answer's "address"); STORLOOM_HARNESS_AGENTS_WAIT_MS how long a request waits for the
// window's answer. STORLOOM_HARNESS_BACKUP_PERIOD_MS sets the wait of the periodic backup
// check. At the end of the input, once every answer is out, the exit hooks run and the
// process ends as the application's does.
// Takes are never shown in a file manager: with STORLOOM_HARNESS_REVEALED set, each revealed
// path is appended to the file it names, one a line; without it, revealing is refused. The asset
// scope is managed as in the window, so take addresses are made and allowed the same way.
// While the file named by STORLOOM_HARNESS_HOLD_PEAKS exists, a waveform decode waits before it
// opens the take, after creating that name with ".reached" added, so scripts can change the open
// project while a decode is under way.
// While the file named by STORLOOM_HARNESS_HOLD_OPEN exists, opening a project waits once the new
// session is installed, after creating that name with ".reached" added, so scripts can look at
// what happens while another project takes the place of the open one.
// STORLOOM_HARNESS_AGENTS_PORT sets the AI agents' port (0: a free one, read back from the
// listen answer's "address"); STORLOOM_HARNESS_AGENTS_WAIT_MS how long a request waits for the
// window's answer. At the end of the input, once every answer is out, the exit hooks run and the
// process ends as the application's does.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "agents/agents.h"
#include "audio/peaks.h"
#include "backup/backup.h"
#include "framework/app.h"
#include "framework/asset_scope.h"
#include "framework/folders.h"
#include "fs/clock.h"
#include "harness.h"
#include "index/index_ops.h"
#include "pictures/fetch.h"
#include "platform/reveal.h"
#include "platform/scripted_dialogs.h"
#include "shell/exit.h"
#include "shell/managed_states.h"
#include "shell/setup.h"
#include "shell/startup_project.h"
#include "state/open_project.h"

namespace {

// The wall clock pinned by STORLOOM_HARNESS_CLOCK_MS.
class PinnedClock : public storloom::fs::WallClock {
 public:
  explicit PinnedClock(std::int64_t millis)
      : time_{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000} {}
  timespec now() const override { return time_; }

 private:
  timespec time_;
};

// A whole decimal number from 0 to `largest`; none when the variable is unset or is not one.
std::optional<std::int64_t> number_from_environment(const char* name, std::int64_t largest) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    if (value > largest) return std::nullopt;
  }
  return value;
}

}  // namespace

int main() {
  using namespace storloom;
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output carries the protocol; the core's own log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("storloom-harness"));

  if (const char* clock = std::getenv("STORLOOM_HARNESS_CLOCK_MS"); clock && *clock) {
    char* end = nullptr;
    errno = 0;
    const long long millis = std::strtoll(clock, &end, 10);
    if (errno != 0 || *end != '\0' || millis < 0) {
      std::fprintf(stderr, "storloom-harness: STORLOOM_HARNESS_CLOCK_MS is no count of ms\n");
      return 2;
    }
    // Built in static storage and never destroyed, like the system clock: threads may read it
    // while the process exits.
    alignas(PinnedClock) static unsigned char clock_storage[sizeof(PinnedClock)];
    alignas(fs::ScopedWallClock) static unsigned char scope_storage[sizeof(fs::ScopedWallClock)];
    new (scope_storage) fs::ScopedWallClock(*new (clock_storage) PinnedClock(millis));
  }
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  if (const char* script = std::getenv("STORLOOM_HARNESS_DIALOGS"); script && *script) {
    for (auto answer : platform::ScriptedDialogs::read_script(script)) dialogs->add_answer(answer);
    using Panel = platform::ScriptedDialogs::Panel;
    for (Panel panel : {Panel::kFolder, Panel::kOpen, Panel::kSave}) {
      for (auto& path : platform::ScriptedDialogs::read_panel_script(script, panel)) {
        dialogs->add_panel_answer(panel, std::move(path));
      }
    }
  }
  if (const char* log = std::getenv("STORLOOM_HARNESS_DIALOG_LOG"); log && *log) {
    dialogs->log_to(log);
  }
  if (const char* hold = std::getenv("STORLOOM_HARNESS_HOLD_INDEX"); hold && *hold) {
    index::ingest::set_before_chunk(
        [file = std::filesystem::path(hold)](const index::ProjectIndex& index) {
          std::error_code error;
          while (std::filesystem::exists(file, error) && !index.closing()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        });
  }
  if (const char* hold = std::getenv("STORLOOM_HARNESS_HOLD_OPEN"); hold && *hold) {
    state::set_after_install([file = std::filesystem::path(hold)] {
      std::error_code error;
      if (!std::filesystem::exists(file, error)) return;
      std::ofstream(file.string() + ".reached").put('\n');
      while (std::filesystem::exists(file, error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  if (const char* hold = std::getenv("STORLOOM_HARNESS_HOLD_PEAKS"); hold && *hold) {
    audio::set_before_decode([file = std::filesystem::path(hold)](const std::filesystem::path&) {
      std::ofstream(file.string() + ".reached").put('\n');
      std::error_code error;
      while (std::filesystem::exists(file, error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  auto app = std::make_shared<framework::App>(framework::AppFolders::from_environment(), dialogs);
  if (auto registered = shell::register_managed_states(*app); !registered) {
    std::fprintf(stderr, "storloom-harness: %s\n", registered.error().c_str());
    return 1;
  }
  auto reveal = std::make_shared<platform::RevealConfig>();
  if (const char* revealed = std::getenv("STORLOOM_HARNESS_REVEALED"); revealed && *revealed) {
    reveal->record_to = revealed;
  } else {
    reveal->xdg_open.clear();
    reveal->bus_address = "unix:path=/nonexistent/storloom-harness-bus";
  }
  for (auto registered :
       {app->manage(std::make_shared<framework::AssetScope>()), app->manage(std::move(reveal))}) {
    if (!registered) {
      std::fprintf(stderr, "storloom-harness: %s\n", registered.error().c_str());
      return 1;
    }
  }
  // Picture fetches may reach this computer, so that tests can serve pictures on loopback.
  if (const char* allow = std::getenv("STORLOOM_HARNESS_ALLOW_LOOPBACK_FETCH");
      allow && std::string(allow) == "1") {
    auto config = std::make_shared<pictures::FetchConfig>();
    config->allow_loopback = true;
    if (auto registered = app->manage(std::move(config)); !registered) {
      std::fprintf(stderr, "storloom-harness: %s\n", registered.error().c_str());
      return 1;
    }
  }
  if (auto period = number_from_environment("STORLOOM_HARNESS_BACKUP_PERIOD_MS", INT32_MAX)) {
    auto config = std::make_shared<backup::BackupConfig>();
    config->period = std::chrono::milliseconds(*period);
    if (auto registered = app->manage(std::move(config)); !registered) {
      std::fprintf(stderr, "storloom-harness: %s\n", registered.error().c_str());
      return 1;
    }
  }
  // The start-up project (STORLOOM_PROJECT) opens before the first request is read, as in the
  // window, which sends nothing before its setup step has run.
  shell::StartupServices services;
  shell::add_project_startup_services(services);
  shell::StartupInputs inputs;
  inputs.arguments.emplace_back("storloom-harness");
  if (const char* project = std::getenv(shell::kProjectEnvironmentVariable)) {
    inputs.environment_project = project;
  }
  if (auto started = shell::run_startup_steps(app, inputs, services); !started) {
    std::fprintf(stderr, "storloom-harness: %s\n", started.error().c_str());
    return 1;
  }
  auto agents = app->state<agents::Agents>();
  if (auto port = number_from_environment("STORLOOM_HARNESS_AGENTS_PORT", 65535)) {
    agents->config.port = static_cast<std::uint16_t>(*port);
  }
  if (auto wait = number_from_environment("STORLOOM_HARNESS_AGENTS_WAIT_MS", INT32_MAX)) {
    agents->config.answer_wait = std::chrono::milliseconds(*wait);
  }
  harness::LineWriter out(stdout);
  int status = harness::run(std::cin, out, app);
  shell::process_exit_hooks().run();
  shell::end_process(status);
}
