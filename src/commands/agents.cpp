/*
 * Handlers that need a project call find_target for the project's key and the agents' store, pass
 * its error on unchanged, and hand both to the agents functions. The stored switch governs the
 * listener: storing false stops it, and starting it first reads the switch. Answering a request
 * and switching the listener off use only the shared agents state, so neither depends on an open
 * project.
 */
#include "commands/agents.h"

#include <memory>
#include <string>

#include "agents/agents.h"
#include "agents/bridge.h"
#include "agents/keys.h"
#include "agents/listener.h"
#include "agents/store.h"
#include "framework/command_context.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

// Holds its own copy of the key and a share of the store, so a handler can go on using both
// without AppState.
struct Target {
  std::string project;
  std::shared_ptr<agents::AgentStore> store;
};

agents::Agents& agents_state(framework::CommandContext& context) {
  // Registered at start-up before any command can run.
  return *context.app().state<agents::Agents>();
}

// The open project's key and the store, AppState released first.
std::expected<Target, CommandError> find_target(framework::CommandContext& context) {
  // The project comes first, so when it cannot be had its error is the one returned and the store
  // is not asked for.
  auto project = agents::open_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto store = agents::store::settings_path(agents_state(context), context.app());
  if (!store) return std::unexpected(std::move(store.error()));
  return Target{std::move(*project), std::move(*store)};
}

}  // namespace

std::expected<json::Value, CommandError> agents_settings_command(
    framework::CommandContext& context) {
  auto target = find_target(context);
  if (!target) return std::unexpected(std::move(target.error()));
  auto enabled = agents::store::project_enabled(*target->store, target->project);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // The switch and the listener are read separately, so enabled can be true while listening is
  // false.
  const bool listening =
      agents::listener::serving(agents_state(context), target->project).has_value();
  return json::Value{{"enabled", *enabled}, {"listening", listening}};
}

std::expected<json::Value, CommandError> agents_set_enabled_command(
    framework::CommandContext& context) {
  auto target = find_target(context);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool value = context.boolean("enabled");
  auto stored = agents::set_enabled(*target->store, target->project, value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The stop follows a successful write and goes by the value the store gave back, so a failed
  // write leaves the listener as it was.
  if (!*stored) agents::listener::stop(agents_state(context));
  return json::Value{{"enabled", *stored}};
}

std::expected<json::Value, CommandError> agents_keys_command(framework::CommandContext& context) {
  auto target = find_target(context);
  if (!target) return std::unexpected(std::move(target.error()));
  return agents::list_keys(*target->store, target->project);
}

std::expected<json::Value, CommandError> agents_create_key_command(
    framework::CommandContext& context) {
  auto target = find_target(context);
  if (!target) return std::unexpected(std::move(target.error()));
  return agents::create_key(*target->store, target->project, context.text("name"));
}

std::expected<json::Value, CommandError> agents_revoke_key_command(
    framework::CommandContext& context) {
  auto target = find_target(context);
  if (!target) return std::unexpected(std::move(target.error()));
  auto revoked = agents::revoke_key(*target->store, target->project, context.text("id"));
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> agents_listen_command(framework::CommandContext& context) {
  agents::Agents& agents = agents_state(context);
  // Switching off is handled before find_target, so it works even when the project or the store
  // cannot be had. Nothing is started on this path, so the address is made from the configured
  // port.
  if (!context.boolean("on")) {
    agents::listener::stop(agents);
    return json::Value{{"listening", false},
                       {"address", agents::endpoint_address(agents.config.port)}};
  }
  auto target = find_target(context);
  if (!target) return std::unexpected(std::move(target.error()));
  auto enabled = agents::store::project_enabled(*target->store, target->project);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // The stop comes before the refusal, because a listener from an earlier start may still be
  // running when the project's switch is found off.
  if (!*enabled) {
    agents::listener::stop(agents);
    return std::unexpected(CommandError::unavailable(
        "agents.off",
        "AI agents are turned off for this project. Turn them on in Settings, AI agents."));
  }
  // A sender already set in the agents state takes precedence over one made for the window.
  agents::EventSender sender =
      agents.event_sender ? agents.event_sender : agents::window_sender(context.app_handle());
  agents::listener::Started started =
      agents::listener::start(agents, target->project, target->store, std::move(sender));
  json::Value answer{{"listening", started.listening},
                     {"address", agents::endpoint_address(started.port)}};
  // A problem at start is not a command error: the call succeeds and reports it beside listening,
  // and the key is left out when there is none.
  if (started.problem) answer["problem"] = *started.problem;
  return answer;
}

std::expected<json::Value, CommandError> agents_answer_command(framework::CommandContext& context) {
  // A missing body is passed on as an empty optional, not as empty text.
  agents_state(context).pending->answer(context.text("id"), context.optional_text("body"));
  return json::Value(nullptr);
}

}  // namespace storloom::commands
