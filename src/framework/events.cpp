/*
 * Checks event names and passes an event with its JSON text to the app's sinks in their order. The
 * two emitters differ in the payload: one forwards ready text without parsing it, the other
 * serialises a value first. Both refuse a bad name before a sink is called.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "framework/app.h"

namespace storloom::framework {

bool is_valid_event_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  // ICU counts in int32_t; casting back and comparing catches a name too long for that.
  if (static_cast<std::size_t>(length) != name.size()) return false;
  int32_t at = 0;
  while (at < length) {
    UChar32 c;
    // Moves `at` past one code point and sets c negative for malformed UTF-8.
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    int8_t category = u_charType(c);
    // Letters and digits of any script count, as do number forms such as "½"; "take.1" fails on
    // its dot.
    bool numeric = category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
                   category == U_OTHER_NUMBER;
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

std::expected<void, std::string> emit_event_text(App& app, std::string_view name,
                                                 std::string_view payload_json) {
  if (!is_valid_event_name(name)) {
    return std::unexpected(
        fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name));
  }
  for (const auto& sink : app.event_sinks()) sink->emit(name, payload_json);
  return {};
}

std::expected<void, std::string> emit_event(App& app, std::string_view name, json::Value payload) {
  if (!is_valid_event_name(name)) {
    return std::unexpected(
        fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name));
  }
  // Serialised once, so the sinks share the same text.
  std::string text = json::value_to_string(payload);
  for (const auto& sink : app.event_sinks()) sink->emit(name, text);
  return {};
}

}  // namespace storloom::framework
