/*
 * Answers the plug-in calls a page makes by comparing the command's full key with those served
 * here. The branches read their arguments, pass the work to the window host, the app, the log or
 * the listener table, and return JSON text or a rejection. Whether the call is admitted is not
 * asked here, so that has to be settled before serve_plugin_call.
 */
#include "framework/plugin_calls.h"

#include <re2/re2.h>

#include "framework/log.h"

namespace storloom::framework {
namespace {

// A missing key, a value that is not a text and arguments that are not an object all give the
// empty string, so callers cannot tell these cases apart.
std::string text_arg(const json::Value& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response refuse(std::string text) { return std::unexpected(json::Value(std::move(text))); }

Response emit_from_page(const json::Value& args, PluginCallContext& call) {
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
    return refuse("invalid args `event` for command `emit`: expected a text");
  }
  // A missing payload is sent on as JSON null.
  json::Value payload = args.contains("payload") ? args["payload"] : json::Value();
  auto sent = emit_event(call.app, args["event"].get<std::string>(), std::move(payload));
  if (!sent) return refuse(sent.error());
  return std::string("null");
}

}  // namespace

// Listening twice to one event gives two ids, so removing one leaves the other in force. The lock
// keeps the ids distinct between threads.
std::uint64_t EventListeners::add(std::string event) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_++;
  events_.emplace(id, std::move(event));
  return id;
}

void EventListeners::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an id that is unknown or already removed does nothing.
  events_.erase(id);
}

bool EventListeners::listens_to(std::string_view event) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, name] : events_) {
    if (name == event) return true;
  }
  return false;
}

bool opener_allows(std::string_view address) {
  // The final ".+" asks for one more character after the first word character: "tel:55" passes and
  // "tel:5" does not. Matching is case-sensitive, and "^" ties the partial match to the start of
  // the address.
  static const RE2 rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(address, rule);
}

std::string not_available_text(std::string_view command) {
  return "Command " + std::string(command) + " is not available in StorLoom on this computer";
}

Response serve_plugin_call(std::string_view command, const json::Value& args,
                           PluginCallContext& call) {
  if (command == "plugin:event|listen") {
    std::string event = text_arg(args, "event");
    if (!is_valid_event_name(event)) {
      return refuse("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + event);
    }
    // The id goes back as a bare JSON number, the form the unlisten branch accepts as `eventId`.
    return std::to_string(call.listeners.add(std::move(event)));
  }
  if (command == "plugin:event|unlisten") {
    // An id that is missing, negative or not a whole number is ignored and still answered with
    // null.
    if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_unsigned()) {
      call.listeners.remove(args["eventId"].get<std::uint64_t>());
    }
    return std::string("null");
  }
  if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
    // One window: an event sent to a target reaches the same listeners as one sent to all.
    return emit_from_page(args, call);
  }
  if (command == "plugin:log|log") {
    // Stands when the page sends no level or one that is not an integer.
    int level = 3;
    if (args.is_object() && args.contains("level") && args["level"].is_number_integer()) {
      level = args["level"].get<int>();
    }
    log_from_window(level, text_arg(args, "message"));
    return std::string("null");
  }
  if (command == "plugin:shell|open") {
    std::string address = text_arg(args, "path");
    if (!opener_allows(address)) {
      return refuse("The address " + address + " is not one StorLoom opens");
    }
    call.window.open_external(address);
    return std::string("null");
  }
  if (command == "plugin:window|title") return json::value_to_string(call.window.title());
  if (command == "plugin:window|set_title") {
    call.window.set_title(text_arg(args, "value"));
    return std::string("null");
  }
  if (command == "plugin:app|name") {
    return json::value_to_string(call.context.identity.product_name);
  }
  if (command == "plugin:app|version") {
    return json::value_to_string(call.context.identity.version_text);
  }
  // Reached by admitted calls without a branch above, such as "plugin:window|inner_size", which
  // the default set of core:window grants.
  return refuse(not_available_text(command));
}

}  // namespace storloom::framework
