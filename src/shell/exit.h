// The one way the process ends once the application runs: window close, SIGTERM and SIGINT all
// come here. The exit hooks run (stopping the plugins' programs, then the AI agents' listener,
// then the takes' listener, then the backup run under way, which ends at its next file and is
// joined within a bounded wait; in the order their owners registered them), the log is flushed and
// the process ends with _exit. Managed states are never destroyed: threads of the open project end
// with the process instead of being joined, so a stuck thread cannot hold the exit up.
//
// Hooks may be added from any thread. Running them takes the whole list, so each hook runs at
// most once and a second exit runs nothing. A hook that throws is logged and the next one runs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace storloom::shell {

class ExitHooks {
 public:
  // `name` appears in the log when the hook fails.
  void add(std::string name, std::function<void()> hook);
  // Runs and forgets every hook added so far, oldest first.
  void run();

 private:
  struct Hook {
    std::string name;
    std::function<void()> run;
  };
  std::mutex mutex_;
  std::vector<Hook> hooks_;
};

// The process's hooks, run by the run-event handler's exit step.
ExitHooks& process_exit_hooks();

// Flushes the log and standard streams and ends the process with `status`, without running
// destructors or atexit handlers. Call after the exit hooks.
[[noreturn]] void end_process(int status);

}  // namespace storloom::shell
