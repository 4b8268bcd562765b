/*
 * Builds the failure values that commands answer with and turns them into wire or log form. The
 * named factories go through the constructor with a kind and then hang extra facts on the value
 * with with_detail, so the details map carries whatever differs between kinds. to_value later
 * flattens kind, message and details into one object, while to_text keeps just the first two.
 */
#include "error/command_error.h"

#include <cerrno>
#include <utility>

namespace storloom {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kNotFound:
      return "not-found";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kPermissionDenied:
      return "permission-denied";
    case ErrorKind::kOffline:
      return "offline";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer, since each
  // enumerator returns above.
  return "internal";
}

CommandError::CommandError(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

CommandError& CommandError::with_detail(std::string key, json::Value value) & {
  details_[std::move(key)] = std::move(value);
  return *this;
}

// Chosen when called on a temporary. It hands the same object on as an rvalue, so a factory can
// chain it onto a fresh error and return the result by a move instead of a copy.
CommandError&& CommandError::with_detail(std::string key, json::Value value) && {
  details_[std::move(key)] = std::move(value);
  return std::move(*this);
}

CommandError CommandError::invalid_without_issues(std::string message) {
  return CommandError(ErrorKind::kInvalid, std::move(message))
      .with_detail("issues", json::Value::array());
}

CommandError CommandError::invalid_field(std::string message, std::vector<json::Value> path,
                                         std::optional<std::string> issue_message) {
  // The issue is built before the message is moved into the error below, because it may need its
  // own copy of that text. Swapping the two steps would leave the issue with a moved-from string.
  json::Value issue{{"code", "invalid"},
                    {"message", issue_message ? std::move(*issue_message) : message},
                    {"path", json::Value(std::move(path))}};
  return CommandError(ErrorKind::kInvalid, std::move(message))
      .with_detail("issues", json::Value::array({std::move(issue)}));
}

CommandError CommandError::unavailable(std::string_view subsystem, std::string message) {
  return CommandError(ErrorKind::kUnavailable, std::move(message))
      .with_detail("subsystem", std::string(subsystem));
}

CommandError CommandError::unsupported(std::string_view feature, std::string message) {
  return CommandError(ErrorKind::kUnsupported, std::move(message))
      .with_detail("feature", std::string(feature));
}

CommandError CommandError::internal(std::string message, std::string_view cause) {
  return CommandError(ErrorKind::kInternal, std::move(message))
      .with_detail("cause", std::string(cause));
}

CommandError CommandError::from_shell_error(std::string message, std::string_view cause) {
  return internal(std::move(message), cause);
}

CommandError CommandError::from_io(const std::error_code& error) {
  std::string message;
  // Comparing with std::errc matches by meaning, so codes from the system category fit as well as
  // generic ones. Anything unmatched gets the general text, and the system's own wording survives
  // in "cause".
  if (error == std::errc::no_such_file_or_directory) {
    message = "That file is not in this project any more.";
  } else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    message = "StorLoom is not allowed to read that file on this computer.";
  } else {
    message = "StorLoom could not read that file.";
  }
  return internal(std::move(message), error.message());
}

CommandError CommandError::from_json(std::string_view reader_text) {
  // The issue here is a bare string, whereas invalid_field writes an object, so code that walks
  // "issues" meets both shapes.
  return CommandError(ErrorKind::kInvalid, "That file is not in a form StorLoom understands.")
      .with_detail("issues", json::Value::array({std::string(reader_text)}));
}

CommandError CommandError::from_sqlite(std::string_view cause) {
  return internal(
      "StorLoom could not read its own index for this project. Restarting StorLoom rebuilds it.",
      cause);
}

const json::Value& CommandError::detail(const std::string& key) const {
  // The method returns a reference, so the null for a missing key must outlive the call; a static
  // gives it program lifetime.
  static const json::Value kNull;
  auto it = details_.find(key);
  return it == details_.end() ? kNull : it->second;
}

json::Value CommandError::to_value() const {
  json::Value wire = json::Value::object();
  wire["reason"] = std::string(kind_text(kind_));
  wire["message"] = message_;
  // "invalid" always travels with its issues, even when none were given.
  if (kind_ == ErrorKind::kInvalid) wire["issues"] = json::Value::array();
  // Details are written last and win over what is already there: an "issues" detail replaces the
  // empty list set above.
  for (const auto& [key, value] : details_) wire[key] = value;
  return wire;
}

std::string CommandError::to_text() const {
  std::string text(kind_text(kind_));
  text += ": ";
  text += message_;
  return text;
}

}  // namespace storloom
