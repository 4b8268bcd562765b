/*
 * Ends plugin programs and guards the registry that holds them. Both stops follow one path: take
 * the lock, kill a starting program's group at once, move the entry out, release the lock, then
 * kill and reap a running program and wake the waiters on `changed`. stop_program locks through
 * lock_processes, which turns a poisoned registry away, while stop_all locks without that test.
 */
#include "plugins/process.h"

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace storloom::plugins::process {
namespace {

// A starting entry's program group, killed while the lock is held.
void kill_starting_group(const plugins::StartingProgram& starting) {
  // A pid of -1 means nothing is launched yet, and killpg with 0 would hit StorLoom's own group,
  // so small numbers are kept out.
  if (starting.pid >= 2) ::killpg(starting.pid, SIGKILL);
}

void end_slot(plugins::ProgramSlot& slot) {
  if (auto* running = std::get_if<std::shared_ptr<plugins::RunningProgram>>(&slot)) {
    if (*running) kill_program((*running)->child);
  }
}

}  // namespace

CommandError lost_track_error() {
  return CommandError(ErrorKind::kInternal,
                      "StorLoom lost track of the plugins’ programs. Restart StorLoom.");
}

ProcessesLock::ProcessesLock(plugins::PluginProcesses& registry)
    : registry_(registry), lock_(registry.mutex), exceptions_(std::uncaught_exceptions()) {}

ProcessesLock::~ProcessesLock() {
  // Compares with the count at construction, so a lock taken during unwinding does not poison by
  // itself: 1 then and 1 now is no new exception. lock_ is released after this body, so the mark
  // is set under the mutex.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) registry_.poisoned = true;
}

std::expected<std::unique_ptr<ProcessesLock>, CommandError> lock_processes(
    plugins::PluginProcesses& registry) {
  auto held = std::make_unique<ProcessesLock>(registry);
  if (held->poisoned()) return std::unexpected(lost_track_error());
  return held;
}

bool still_running(platform::ChildProcess& program) {
  if (program.reaped()) return false;
  auto ended = program.has_ended();
  // A failed query falls through with the ended case. The group is killed before wait(), since
  // reaping frees the group id.
  if (ended && !*ended) return true;
  (void)program.kill_group(SIGKILL);
  (void)program.wait();
  return false;
}

void kill_program(platform::ChildProcess& program) {
  if (program.reaped()) return;
  (void)program.kill_group(SIGKILL);
  (void)program.kill(SIGKILL);
  (void)program.wait();
}

std::expected<void, CommandError> stop_program(plugins::PluginProcesses& registry,
                                               std::string_view plugin_id) {
  std::optional<plugins::ProgramSlot> taken;
  {
    auto held = lock_processes(registry);
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto found = registry.programs.find(plugin_id); found != registry.programs.end()) {
      if (auto* starting = std::get_if<plugins::StartingProgram>(&found->second)) {
        kill_starting_group(*starting);
      }
      taken = std::move(found->second);
      registry.programs.erase(found);
    }
  }
  // A starting slot passes through end_slot untouched, as its group was killed under the lock.
  if (taken) end_slot(*taken);
  registry.changed.notify_all();
  return {};
}

void stop_all(plugins::PluginProcesses& registry) {
  std::vector<plugins::ProgramSlot> taken;
  {
    ProcessesLock held(registry);
    for (auto& [id, slot] : registry.programs) {
      if (auto* starting = std::get_if<plugins::StartingProgram>(&slot)) {
        kill_starting_group(*starting);
      }
      taken.push_back(std::move(slot));
    }
    registry.programs.clear();
  }
  for (auto& slot : taken) end_slot(slot);
  registry.changed.notify_all();
}

}  // namespace storloom::plugins::process

namespace storloom::plugins {

PluginProcesses::~PluginProcesses() { plugins::process::stop_all(*this); }

}  // namespace storloom::plugins
