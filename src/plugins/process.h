// The plugins' programs in the registry: claiming a plugin for a start, the liveness test, the
// kill of a whole process group, and the stops (one plugin, request or package change; all of
// them, at exit). The registry's mutex is held only to look at or change entries: kills and
// reaps happen after it is released, except the SIGKILL of a starting program's group, which is
// sent under it so that the start cannot reap (and free the group id) in between.
#pragma once

#include <expected>
#include <mutex>
#include <string_view>

#include "error/command_error.h"
#include "plugins/plugin_processes.h"

namespace storloom::plugins::process {

// "internal", "StorLoom lost track of the plugins’ programs. Restart StorLoom."
CommandError lost_track_error();

// The registry's mutex taken. Leaving a scope by an exception while holding it marks the
// registry poisoned.
class ProcessesLock {
 public:
  explicit ProcessesLock(plugins::PluginProcesses& registry);
  ProcessesLock(const ProcessesLock&) = delete;
  ProcessesLock& operator=(const ProcessesLock&) = delete;
  ~ProcessesLock();

  std::unique_lock<std::mutex>& lock() { return lock_; }
  plugins::PluginProcesses& registry() { return registry_; }
  bool poisoned() const { return registry_.poisoned; }

 private:
  plugins::PluginProcesses& registry_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The lock, or the "lost track" failure when the registry is poisoned.
std::expected<std::unique_ptr<ProcessesLock>, CommandError> lock_processes(
    plugins::PluginProcesses& registry);

// Whether the program still runs, asked without reaping it. An ended program (or one the system
// cannot answer for) has its group killed, then is reaped.
bool still_running(platform::ChildProcess& program);
// Kills the program's group and the program, then reaps it. Errors are ignored: a program that is
// already gone counts as stopped.
void kill_program(platform::ChildProcess& program);

// Takes the plugin's entry out and ends its program; the start of a starting entry fails. The
// "lost track" failure (nothing changed) for a poisoned registry.
std::expected<void, CommandError> stop_program(plugins::PluginProcesses& registry,
                                               std::string_view plugin_id);
// Takes every entry out and ends every program; a poisoned registry is used all the same.
void stop_all(plugins::PluginProcesses& registry);

}  // namespace storloom::plugins::process
