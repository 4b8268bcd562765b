// The storloom program for the AI agents' end-to-end test: the same start, window and exit path,
// with the agents' endpoint on the port STORLOOM_E2E_AGENTS_PORT names instead of the product's
// own, so that a StorLoom open on the same computer (or any program on that port) leaves the test
// alone. Without the variable it listens where the application does.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "shell/gtk/run.h"
#include "shell/single_instance.h"
#include "shell/start.h"

namespace {

// The port the variable names, nothing when it is unset; a value that is no port ends the
// program rather than testing the product's port by surprise.
std::optional<std::uint16_t> port_from_environment() {
  const char* text = std::getenv("STORLOOM_E2E_AGENTS_PORT");
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (error != std::errc() || end != value.data() + value.size() || port == 0) {
    std::fprintf(stderr, "STORLOOM_E2E_AGENTS_PORT=%s is not a port\n", text);
    std::exit(2);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace storloom;
  shell::prepare_process();
  const std::optional<std::uint16_t> port = port_from_environment();
  shell::LaunchPlan plan = shell::plan_launch(std::vector<std::string>(argv, argv + argc),
                                              shell::process_instance_place());
  if (plan.exit_status) return *plan.exit_status;
  return shell::gtk::run(argc, argv, std::move(plan), [port](framework::App& app) {
    if (port) app.state<agents::Agents>()->config.port = *port;
  });
}
