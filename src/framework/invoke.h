// The contract between the window's bridge (or the headless harness) and the command dispatcher.
//
// The bridge admits a call (invoke key, origin, permission) and hands it over as one
// InvokeRequest, moved and never shared. The handler is called on the main thread, one
// request at a time: a synchronous or inline command runs and answers before it returns; an
// asynchronous one is moved into a task on the App's pool and answers later from that thread.
//
// The resolver is called exactly once for every request the dispatcher accepts, from whichever
// thread answers, and must never block (the window's implementation posts to the main loop). It
// gets either the compact JSON text of the answer or the rejection value: a CommandError's wire
// object or a bare JSON string such as "invalid args `{}` for command `{}`: {}".
//
// When the name is not in the command table (or its body is not built yet) the handler returns
// false, the request is released unanswered, and the caller answers the plain text
// "Command {name} not found" itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "json/json.h"

namespace storloom::framework {

// The answer text, or the rejection value.
using Response = std::expected<std::string, json::Value>;
using Resolver = std::function<void(Response)>;
// The call's payload: one JSON value (an object of arguments by name), or raw bytes, from which
// no argument can be read.
using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

struct InvokeRequest {
  std::string command;
  Payload payload = json::Value::object();
  std::string window_label = "main";
  std::shared_ptr<App> app;
  Resolver resolver;
};

struct CommandEntry;
using CommandFinder = const CommandEntry* (*)(std::string_view name);

// Finds the command by its exact name through `find` (the command table handed to the
// dispatcher) and runs it; false: not handled (see above).
bool dispatch_command(CommandFinder find, InvokeRequest request);

// The plain-text answer the caller gives for a request that was not handled.
std::string not_found_text(std::string_view command);

}  // namespace storloom::framework
