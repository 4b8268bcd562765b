// A row of a command table: the command's name, its kind, its arguments in reading order and its
// body. Tables are fixed at build time and read-only, so any thread may read them; the dispatcher
// runs a row it finds in the table handed to it.
//
// A row whose body is null is a command whose body is not built yet: the dispatcher reports it
// as not handled, exactly like a name that is not in the table.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "error/command_error.h"
#include "framework/app.h"
#include "framework/arguments.h"
#include "json/json.h"

namespace storloom::framework {

// Synchronous and inline commands run on the thread that delivers the call (the main thread);
// asynchronous ones on the App's task pool.
enum class CommandKind { kSync, kAsync, kInline };

enum class ArgType {
  kText,
  kOptionalText,
  kBool,
  kOptionalBool,
  kNumber,
  kOptionalNumber,
  // A whole number from -2^63 to 2^63-1, for arguments whose body refuses negatives itself.
  kOptionalSignedNumber,
  kJson,
  kJsonList,
  kOptionalJsonList,
  kTextList,
  kOptionalTextList,
  kRecordList,
  kOptionalRecordList,
  kTextMap,
  // A managed state: looked up in the App by type (the row's `state`), never read from the payload.
  kState,
};

// Finds the managed state a command needs in the App: "state not managed for field `{key}` on
// command `{command}`..." when the App has none of that type.
using StateLookup = Read<std::shared_ptr<void>> (*)(std::string_view command, std::string_view key,
                                                    const App& app);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  const RecordSpec* record = nullptr;  // for the record-list kinds
  StateLookup state = nullptr;         // for kState
};

template <class T>
Read<std::shared_ptr<void>> look_up_state(std::string_view command, std::string_view key,
                                          const App& app) {
  auto found = state_argument<T>(command, key, app);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::shared_ptr<void>(std::move(*found));
}

// The argument `key` that hands the body the App's managed state of type T.
template <class T>
constexpr ArgSpec state_arg(std::string_view key) {
  return {key, ArgType::kState, nullptr, &look_up_state<T>};
}

class CommandContext;
using Body = std::expected<json::Value, CommandError> (*)(CommandContext& context);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
  Body body;  // null: not built yet
};

}  // namespace storloom::framework
