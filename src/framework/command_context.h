// What a command body receives: the application handle, its table row and its arguments, read
// before the body runs in the row's order. The accessors trust that order: asking for a key the
// row does not list, or with another kind, is a programming error and throws std::logic_error
// (which the dispatcher answers as an internal failure).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "framework/command_row.h"
#include "json/json.h"

namespace storloom::framework {

using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, json::Value,
                              std::vector<json::Value>, std::vector<std::string>,
                              std::map<std::string, std::string>, std::shared_ptr<void>>;

class CommandContext {
 public:
  CommandContext(const CommandEntry& entry, std::shared_ptr<App> app,
                 std::string window_label)
      : entry_(entry), app_(std::move(app)), window_label_(std::move(window_label)) {}

  const CommandEntry& entry() const { return entry_; }
  App& app() const { return *app_; }
  const std::shared_ptr<App>& app_handle() const { return app_; }
  const std::string& window_label() const { return window_label_; }

  void set(std::string_view key, ArgValue value);

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::int64_t number(std::string_view key) const;
  std::optional<std::int64_t> optional_number(std::string_view key) const;
  const json::Value& json(std::string_view key) const;
  // JSON lists and record lists (records as objects).
  const std::vector<json::Value>& list(std::string_view key) const;
  std::optional<std::vector<json::Value>> optional_list(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const;
  const std::map<std::string, std::string>& text_map(std::string_view key) const;
  // A managed state given as an argument ("state", "listener", "links").
  template <class T>
  T& state(std::string_view key) const {
    return *std::static_pointer_cast<T>(state_handle(key));
  }
  const std::shared_ptr<void>& state_handle(std::string_view key) const;

  // For answers whose object members keep an order of their own (records written in field
  // order): the compact JSON text to answer instead of the body's value.
  void set_answer_text(std::string compact_json) { answer_text_ = std::move(compact_json); }
  const std::optional<std::string>& answer_text() const { return answer_text_; }

 private:
  const ArgValue& find(std::string_view key) const;
  template <class T>
  const T& get(std::string_view key) const;
  template <class T>
  std::optional<T> get_optional(std::string_view key) const;

  const CommandEntry& entry_;
  std::shared_ptr<App> app_;
  std::string window_label_;
  std::map<std::string, ArgValue, std::less<>> args_;
  std::optional<std::string> answer_text_;
};

}  // namespace storloom::framework
