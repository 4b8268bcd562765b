// Before a plugin's program starts: which executable its runtime's command names, and whether
// the person agreed to run exactly that (remembered per package hash, command and args).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "platform/dialogs.h"
#include "plugins/registry.h"

namespace storloom::plugins::process {

// The folders a bare program name is looked up in: PATH's entries, then /opt/homebrew/bin,
// /usr/local/bin, /usr/bin, /bin; empty and relative entries dropped (a relative one would name
// a folder of whichever working folder the lookup or the program has), later repeats dropped.
std::vector<std::filesystem::path> search_path(std::optional<std::string_view> path_variable);
// The same from this process's PATH.
std::vector<std::filesystem::path> search_path();

// A regular file, links followed, with an execute bit set.
bool is_executable_file(const std::filesystem::path& path);

// The executable the command names: a bare name looked up in `search`, or one of the plugin's
// own files inside its (canonical) files folder.
std::expected<std::filesystem::path, CommandError> resolve_program(
    std::string_view name, std::string_view command, const std::filesystem::path& files_folder,
    const std::vector<std::filesystem::path>& search);

// The remembered answer when it was given for this package hash, command and args.
std::optional<ProgramAnswer> matching_answer(const std::optional<ProgramAnswer>& answer,
                                             std::string_view package_hash,
                                             std::string_view command,
                                             const std::vector<std::string>& args);

// The command, then each arg after a space, quoted when empty or holding white space, a quote,
// an apostrophe or a backslash.
std::string command_line(std::string_view command, const std::vector<std::string>& args);

struct ConsentRequest {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path program;
};

// The question the consent dialog asks.
platform::YesNoQuestion consent_question(const ConsentRequest& request);

// Asks the person; true only for "Run program". A dialog that cannot be shown is an "internal"
// failure, never taken as an answer.
std::expected<bool, CommandError> ask_consent(platform::Dialogs& dialogs,
                                              const ConsentRequest& request);

// "{name}’s program is kept off on this computer. ..."
CommandError kept_off_error(std::string_view name);
// "internal", "StorLoom could not start the plugin’s program.", cause.
CommandError start_failed_error(std::string_view cause);

}  // namespace storloom::plugins::process
