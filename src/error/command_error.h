// CommandError: the one failure value of the core. Every command body answers either its JSON
// value or one CommandError; the command layer turns it into its wire object.
//
// A plain value: built, filled and consumed on one thread, never shared, no locks. Building one
// and turning it into its wire or text form cannot fail.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.h"

namespace storloom {

enum class ErrorKind {
  kInternal,
  kInvalid,
  kNotFound,
  kUnavailable,
  kUnsupported,
  kConflict,
  kPermissionDenied,
  kOffline,
};

// The wire text of a kind: "internal", "invalid", "not-found", ...
std::string_view kind_text(ErrorKind kind);

class CommandError {
 public:
  CommandError(ErrorKind kind, std::string message);

  // Sets a detail member, replacing a previous value of the same key.
  CommandError& with_detail(std::string key, json::Value value) &;
  CommandError&& with_detail(std::string key, json::Value value) &&;

  // "invalid" with an empty "issues" list: the refusal names nothing in particular.
  static CommandError invalid_without_issues(std::string message);
  // "invalid" with one issue that names the refused field: {"code": "invalid", "message",
  // "path"}, the path's member names (and array positions) from the top of the arguments or the
  // file down, empty for the whole. The issue's message is the refusal's own unless given.
  static CommandError invalid_field(std::string message, std::vector<json::Value> path,
                                    std::optional<std::string> issue_message = std::nullopt);
  // "unavailable" with "subsystem".
  static CommandError unavailable(std::string_view subsystem, std::string message);
  // "unsupported" with "feature".
  static CommandError unsupported(std::string_view feature, std::string message);
  // "internal" with "cause" set to the underlying error's display text.
  static CommandError internal(std::string message, std::string_view cause);
  // "internal" for the shell framework's (GLib, WebKit) errors.
  static CommandError from_shell_error(std::string message, std::string_view cause);
  // "internal" with a message chosen by the file error's kind and "cause" its text.
  static CommandError from_io(const std::error_code& error);
  // "invalid": the file is not in a form StorLoom understands; the reader's text as one issue.
  static CommandError from_json(std::string_view reader_text);
  // "internal": the index could not be read; "cause" is the database's text.
  static CommandError from_sqlite(std::string_view cause);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, json::Value>& details() const { return details_; }
  // A detail's value, or null when it is not set.
  const json::Value& detail(const std::string& key) const;

  // The wire object: "reason", "message" and each detail, all in byte order of their keys.
  json::Value to_value() const;
  // The log form: the kind's text, ": ", the message.
  std::string to_text() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  std::map<std::string, json::Value> details_;
};

}  // namespace storloom
