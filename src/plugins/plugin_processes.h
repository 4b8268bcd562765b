// PluginProcesses: the plugins' programs this application started, at most one per plugin id,
// either still starting or running. The logic that claims, publishes and stops entries is in
// plugins/process.h; this is only the data, so the managed-state registry can own it.
//
// Everything below `mutex` is guarded by it; `changed` is used with it alone. Dropping the
// registry stops every program it holds (defined beside the stop logic).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/child_process.h"

namespace storloom::plugins {

// How long a start waits for its program, and how its probes are paced. Tests shorten them.
struct ProgramTimes {
  std::chrono::milliseconds ready_limit{10'000};
  std::chrono::milliseconds attempt_pause{100};
  std::chrono::milliseconds connect_limit{200};
  std::chrono::milliseconds reply_limit{2'000};
};

// A program whose start answered the window.
struct RunningProgram {
  std::string url;
  std::string token;
  platform::ChildProcess child;
};

// A plugin claimed by a start that has not finished. From its launch on, `pid` is the program's
// (its process group's id), so a stop can end the group before the start sees the entry gone.
struct StartingProgram {
  std::uint64_t ticket = 0;
  pid_t pid = -1;
};

using ProgramSlot = std::variant<StartingProgram, std::shared_ptr<RunningProgram>>;

class PluginProcesses {
 public:
  PluginProcesses() = default;
  explicit PluginProcesses(ProgramTimes times) : times(times) {}
  PluginProcesses(const PluginProcesses&) = delete;
  PluginProcesses& operator=(const PluginProcesses&) = delete;
  ~PluginProcesses();

  const ProgramTimes times;
  std::atomic<std::uint64_t> next_ticket{1};

  std::mutex mutex;
  std::condition_variable changed;
  // Set when a holder of `mutex` left by an exception: the map may be half changed.
  bool poisoned = false;
  std::map<std::string, ProgramSlot, std::less<>> programs;
};

}  // namespace storloom::plugins
