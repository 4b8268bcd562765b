// Responders: turn a command's outcome into the one response of its call. Object members always
// go out in byte order of their keys (values are maps sorted by key). Plain functions; a
// responder completes at once and never waits.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "framework/arguments.h"
#include "framework/invoke.h"
#include "json/json.h"

namespace storloom::framework {

// The compact JSON text of an answer. Writing our values cannot fail, so neither can this.
std::string response_body(const json::Value& value);

// Synchronous commands: a value becomes its compact text; a rejection goes to the resolver as is.
void respond(const Resolver& resolver, Read<json::Value> outcome);
// The same for a list, sent as one JSON array ("[]" when empty).
void respond_list(const Resolver& resolver, Read<std::vector<json::Value>> outcome);
// Asynchronous commands: the response for a value or a CommandError (its wire object).
Response respond_async(std::expected<json::Value, CommandError> outcome);
// The same for a command without a value: "null".
Response respond_async_unit(std::expected<void, CommandError> outcome);

// A value stays a value; a CommandError becomes its wire object, the rejection.
Read<json::Value> result_to_response(std::expected<json::Value, CommandError> outcome);

}  // namespace storloom::framework
