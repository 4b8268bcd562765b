// The command table: every command the window may call, with its kind, its arguments in reading
// order and its body. Fixed at build time; read-only, so any thread may read it.
//
// A row whose body is null is a command whose body is not built yet: the dispatcher reports it
// as not handled, exactly like a name that is not in the table.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "error/command_error.h"
#include "json/json.h"
#include "lib/arguments.h"

namespace storloom::commands {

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
  // Managed states: looked up in the App by type, never read from the payload.
  kAppState,
  kSignInListener,
  kOpenLinks,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  const lib::RecordSpec* record = nullptr;  // for the record-list kinds
};

// Which work owns the body.
enum class Owner { kShell, kEntities, kProjectFiles, kIndex, kVersions, kStudio, kAudio, kPlugins,
                   kAgents };

class CommandContext;
using Body = std::expected<json::Value, CommandError> (*)(CommandContext& context);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  Owner owner;
  std::span<const ArgSpec> args;
  Body body;  // null: not built yet
};

std::span<const CommandEntry> command_table();
// The row of exactly this name (bytes compared whole; nothing normalised), or null. Allocates
// nothing.
const CommandEntry* find_command(std::string_view name);

// Argument records of the table.
extern const lib::RecordSpec kWriteFile;
extern const lib::RecordSpec kRemoval;
extern const lib::RecordSpec kAgreement;
extern const lib::RecordSpec kIncoming;
extern const lib::RecordSpec kTakeWrite;
extern const lib::RecordSpec kDirFile;
extern const lib::RecordSpec kBundledFile;
extern const lib::RecordSpec kBundledRecording;

}  // namespace storloom::commands
