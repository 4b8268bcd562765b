// The command table: every command the window may call, with its kind, its arguments in reading
// order and its body. Fixed at build time; read-only, so any thread may read it.
//
// A row whose body is null is a command whose body is not built yet: the dispatcher reports it
// as not handled, exactly like a name that is not in the table.
#pragma once

#include <span>
#include <string_view>

#include "framework/arguments.h"
#include "framework/command_row.h"
#include "framework/invoke.h"

namespace storloom::commands {

using framework::ArgSpec;
using framework::ArgType;
using framework::CommandContext;
using framework::CommandEntry;
using framework::CommandKind;

std::span<const framework::CommandEntry> command_table();
// The row of exactly this name (bytes compared whole; nothing normalised), or null. Allocates
// nothing.
const framework::CommandEntry* find_command(std::string_view name);

// The handler the window's bridge and the headless harness hand each admitted call to: runs the
// command of that name from this table (see framework/invoke.h); false: not handled.
bool invoke_handler(framework::InvokeRequest request);

// Argument records of the table.
extern const framework::RecordSpec kWriteFile;
extern const framework::RecordSpec kRemoval;
extern const framework::RecordSpec kAgreement;
extern const framework::RecordSpec kIncoming;
extern const framework::RecordSpec kTakeWrite;
extern const framework::RecordSpec kDirFile;
extern const framework::RecordSpec kBundledFile;
extern const framework::RecordSpec kBundledRecording;

}  // namespace storloom::commands
