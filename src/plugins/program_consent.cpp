/*
 * Finds the program file a plugin's command stands for, and builds the question that asks the user
 * before it runs. resolve_program goes by classify_program: a bare name is looked up in the
 * folders from search_path, while a path must end up inside the plugin's files. consent_question
 * shows the command line together with the program's path, and ask_consent turns a dialog that
 * throws into a failure. matching_answer tells whether an earlier answer still fits the same
 * package, command and arguments.
 */
#include "plugins/program_consent.h"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>

#include "json/json.h"
#include "plugins/identity.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::plugins::process {
namespace {

namespace stdfs = std::filesystem;

// The path's names without empty ones, so "/usr/bin/" and "/usr/bin" compare equal.
std::vector<stdfs::path> components(const stdfs::path& path) {
  // Names are kept as written: ".." and links are not resolved, so a caller that needs that passes
  // canonical paths.
  std::vector<stdfs::path> names;
  for (const stdfs::path& part : path) {
    if (!part.empty()) names.push_back(part);
  }
  return names;
}

bool lies_inside(const stdfs::path& path, const stdfs::path& folder) {
  const auto inner = components(path);
  const auto outer = components(folder);
  // Must be strictly longer, so the folder itself is not inside. Whole names are compared: "/a/bc"
  // is not inside "/a/b".
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at `at` (bytes that do not decode count as themselves).
char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 2:
      // C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space. `length` has to come from a check
      // of the sequence, as the bytes after the first are read untested.
      return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3:
      return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    case 4:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
    default:
      return byte(0);
  }
}

bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (std::size_t at = 0; at < arg.size();) {
    // At least one, so a byte that starts no sequence still moves the loop on.
    const std::size_t length = std::max<std::size_t>(1, text::utf8_sequence(arg, at));
    const char32_t c = code_point(arg, at, length);
    if (text::is_white_space(c) || c == U'"' || c == U'\'' || c == U'\\') return true;
    at += length;
  }
  return false;
}

CommandError not_found_error(std::string_view name, std::string_view command) {
  return CommandError::unavailable(
      "plugins.process", "StorLoom could not find the program “" + std::string(command) +
                             "” that " + std::string(name) + " needs. Install it, then try again.");
}

}  // namespace

// The fixed folders come after those of PATH, and a folder named twice keeps its first place and
// spelling. "/usr/bin/::bin:/opt/x" gives /usr/bin/, /opt/x, /opt/homebrew/bin, /usr/local/bin and
// /bin: the empty and the relative entry would depend on the current folder and are left out.
std::vector<stdfs::path> search_path(std::optional<std::string_view> path_variable) {
  std::vector<std::string_view> entries;
  if (path_variable) {
    std::string_view rest = *path_variable;
    for (;;) {
      const std::size_t colon = rest.find(':');
      entries.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    entries.push_back(fixed);
  }
  std::vector<stdfs::path> folders;
  for (std::string_view entry : entries) {
    if (entry.empty() || entry.front() != '/') continue;
    const stdfs::path folder(entry);
    bool seen = false;
    for (const stdfs::path& earlier : folders)
      seen = seen || components(earlier) == components(folder);
    if (!seen) folders.push_back(folder);
  }
  return folders;
}

std::vector<stdfs::path> search_path() {
  const char* variable = std::getenv("PATH");
  // The view points at the environment's own text; the folders are copied out of it before this
  // returns.
  return search_path(variable ? std::optional<std::string_view>(variable) : std::nullopt);
}

bool is_executable_file(const stdfs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a program counts. One execute bit of the three is enough;
  // whether this user holds it is not asked.
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::expected<stdfs::path, CommandError> resolve_program(std::string_view name,
                                                         std::string_view command,
                                                         const stdfs::path& files_folder,
                                                         const std::vector<stdfs::path>& search) {
  const ProgramKind kind = classify_program(command);
  if (kind.kind == ProgramKind::kRefused) {
    std::string message = std::string(name) +
                          "’s program must be named alone, such as node, or be one of the "
                          "plugin’s own files. “" +
                          std::string(command) + "” is neither, so StorLoom will not run it.";
    return std::unexpected(CommandError::invalid_field(std::move(message), {"runtime", "command"}));
  }
  if (kind.kind == ProgramKind::kBareName) {
    // The first match wins, so the order of `search` decides between programs of one name.
    for (const stdfs::path& folder : search) {
      stdfs::path candidate = folder / kind.text;
      if (is_executable_file(candidate)) return candidate;
    }
    return std::unexpected(not_found_error(name, command));
  }
  std::error_code error;
  // Both sides are made canonical before the test. A link in the files that leads elsewhere then
  // fails it, and a files folder reached through a link still matches. A missing path is an error
  // here.
  const stdfs::path folder = stdfs::canonical(files_folder, error);
  if (error) return std::unexpected(not_found_error(name, command));
  const stdfs::path program = stdfs::canonical(files_folder / kind.text, error);
  if (error || !lies_inside(program, folder) || !is_executable_file(program)) {
    return std::unexpected(not_found_error(name, command));
  }
  return program;
}

std::optional<ProgramAnswer> matching_answer(const std::optional<ProgramAnswer>& answer,
                                             std::string_view package_hash,
                                             std::string_view command,
                                             const std::vector<std::string>& args) {
  // One difference drops the answer, so a changed package does not inherit it. What the answer
  // said is not looked at.
  if (!answer || answer->package_hash != package_hash || answer->command != command ||
      answer->args != args) {
    return std::nullopt;
  }
  return answer;
}

std::string command_line(std::string_view command, const std::vector<std::string>& args) {
  std::string line(command);
  for (const std::string& arg : args) {
    line += ' ';
    if (!needs_quotes(arg)) {
      line += arg;
      continue;
    }
    // The escapes keep the borders visible: the one argument a" "b prints as "a\" \"b", where bare
    // quotes would look like two arguments.
    line += '"';
    for (char c : arg) {
      if (c == '\\') line += '\\';
      if (c == '"') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

// The program's path may hold bytes that are not UTF-8, so it is converted before it joins the
// message.
platform::YesNoQuestion consent_question(const ConsentRequest& request) {
  return platform::YesNoQuestion{
      .title = "Run a plugin’s program?",
      .message = request.name + " wants to run this program on this computer:\n\n" +
                 command_line(request.command, request.args) + "\n\nThe program is " +
                 text::utf8_lossy(request.program.native()) +
                 ". It can read and change anything you can.",
      .yes_label = "Run program",
      .no_label = "Keep off",
  };
}

std::expected<bool, CommandError> ask_consent(platform::Dialogs& dialogs,
                                              const ConsentRequest& request) {
  // A dialog that fails gives an error and not false, so it cannot be taken for the user's
  // refusal.
  try {
    return dialogs.ask_yes_no(consent_question(request));
  } catch (const std::exception& e) {
    return std::unexpected(start_failed_error(e.what()));
  } catch (...) {
    return std::unexpected(start_failed_error("the dialog could not be shown"));
  }
}

// The advice works because set_plugin_enabled forgets a refusal when the plugin is switched on.
CommandError kept_off_error(std::string_view name) {
  const std::string n(name);
  return CommandError::unavailable("plugins.process",
                                   n +
                                       "’s program is kept off on this computer. To be asked "
                                       "again, switch " +
                                       n + " off and on.");
}

CommandError start_failed_error(std::string_view cause) {
  return CommandError::internal("StorLoom could not start the plugin’s program.", cause);
}

}  // namespace storloom::plugins::process
