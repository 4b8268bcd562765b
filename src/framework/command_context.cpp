/*
 * Stores a command's arguments by key and hands them to the body by kind. set() must have filled a
 * key before it is read; the public accessors then go through get() or get_optional(), which share
 * find(). Mistakes in key or kind throw std::logic_error with the command's name.
 */
#include "framework/command_context.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace storloom::framework {

void CommandContext::set(std::string_view key, ArgValue value) {
  // Setting a key again replaces its value, so references read from it earlier must not be kept
  // across the call.
  args_.insert_or_assign(std::string(key), std::move(value));
}

const ArgValue& CommandContext::find(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) {
    throw std::logic_error(fmt::format("{} has no argument {}", entry_.name, key));
  }
  return it->second;
}

template <class T>
const T& CommandContext::get(std::string_view key) const {
  const ArgValue& value = find(key);
  // The kind must match exactly, with no conversion. The reference points into the stored value
  // and lives no longer than this context.
  if (const T* held = std::get_if<T>(&value)) return *held;
  throw std::logic_error(fmt::format("{}: argument {} read as another kind", entry_.name, key));
}

template <class T>
std::optional<T> CommandContext::get_optional(std::string_view key) const {
  const ArgValue& value = find(key);
  // An optional argument that was not given must still be set, as monostate: an absent key throws
  // in find(). Reading a monostate through a plain accessor throws as well.
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return get<T>(key);
}

const std::string& CommandContext::text(std::string_view key) const {
  return get<std::string>(key);
}
std::optional<std::string> CommandContext::optional_text(std::string_view key) const {
  return get_optional<std::string>(key);
}
bool CommandContext::boolean(std::string_view key) const { return get<bool>(key); }
std::optional<bool> CommandContext::optional_boolean(std::string_view key) const {
  return get_optional<bool>(key);
}
std::int64_t CommandContext::number(std::string_view key) const { return get<std::int64_t>(key); }
std::optional<std::int64_t> CommandContext::optional_number(std::string_view key) const {
  return get_optional<std::int64_t>(key);
}
const json::Value& CommandContext::json(std::string_view key) const {
  return get<json::Value>(key);
}
const std::vector<json::Value>& CommandContext::list(std::string_view key) const {
  // A JSON array stored as one json::Value is a different kind from this vector and is read with
  // json().
  return get<std::vector<json::Value>>(key);
}
std::optional<std::vector<json::Value>> CommandContext::optional_list(std::string_view key) const {
  return get_optional<std::vector<json::Value>>(key);
}
const std::vector<std::string>& CommandContext::text_list(std::string_view key) const {
  return get<std::vector<std::string>>(key);
}
std::optional<std::vector<std::string>> CommandContext::optional_text_list(
    std::string_view key) const {
  return get_optional<std::vector<std::string>>(key);
}
const std::shared_ptr<void>& CommandContext::state_handle(std::string_view key) const {
  // The pointer has lost its type, so state<T>() casts unchecked: T must be the type the row's
  // lookup used.
  return get<std::shared_ptr<void>>(key);
}
const std::map<std::string, std::string>& CommandContext::text_map(std::string_view key) const {
  return get<std::map<std::string, std::string>>(key);
}

}  // namespace storloom::framework
