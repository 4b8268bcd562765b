#include "shell/exit.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "framework/log.h"

namespace storloom::shell {

void ExitHooks::add(std::string name, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(Hook{std::move(name), std::move(hook)});
}

void ExitHooks::run() {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = std::exchange(hooks_, {});
  }
  for (auto& hook : hooks) {
    try {
      hook.run();
    } catch (const std::exception& e) {
      spdlog::error("storloom: exit step {} failed: {}", hook.name, e.what());
    } catch (...) {
      spdlog::error("storloom: exit step {} failed", hook.name);
    }
  }
}

ExitHooks& process_exit_hooks() {
  // Never destroyed: the process ends with _exit, and a hook may be added during static
  // destruction of a test program.
  static auto* hooks = new ExitHooks();
  return *hooks;
}

void end_process(int status) {
  framework::shutdown_log();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace storloom::shell
