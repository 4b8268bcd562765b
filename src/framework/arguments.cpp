/*
 * Turns one named member of a request payload into a typed value or a rejection. Each public
 * reader picks a converter and passes it to required or optional, which find the member through
 * lookup, run the converter on it and wrap a failed conversion's reason with the key and command.
 * Converters know nothing of keys or commands; they answer a value or a plain reason text. The
 * functions share no mutable state, so calls may come in any order.
 */
#include "framework/arguments.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

namespace storloom::framework {
namespace {

// Shared by both refusals of as_number, the wrong type and the value out of range, so that they
// name the same limits.
constexpr std::string_view kWholeNumber = "a whole number from 0 to 9223372036854775807";

// The member named `key`, null for an optional argument that is left out, or the refusal.
Read<const json::Value*> lookup(std::string_view command, std::string_view key,
                                const Payload& payload, bool optional) {
  // These first two checks come before the optional flag is looked at, so an empty key or a bytes
  // payload refuses an optional argument too instead of reading as none.
  if (key.empty()) {
    return std::unexpected(invalid_args(
        key, command,
        fmt::format("command {} has an argument with no name with a non-optional value", command)));
  }
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
    return std::unexpected(invalid_args(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  const json::Value& value = std::get<json::Value>(payload);
  // A payload that is a list or a plain value has no members, so it falls through and is treated
  // like an object without the key.
  if (value.is_object()) {
    auto it = value.find(key);
    // The pointer leads into the payload itself, which must outlive its use; required and optional
    // convert to an owned value before they return.
    if (it != value.end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(
      invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

// For the optional kinds: null reads as none, like a missing member.
Read<const json::Value*> lookup_optional(std::string_view command, std::string_view key,
                                         const Payload& payload) {
  auto found = lookup(command, key, payload, true);
  // Three results are told apart here: a refusal, a null pointer for a missing member, and a
  // pointer to a value. The pointer is tested before it is followed, and a JSON null is folded
  // into the missing case.
  if (found && *found != nullptr && (*found)->is_null()) return nullptr;
  return found;
}

using Reason = std::expected<void, std::string>;

std::expected<std::string, std::string> as_text(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
  return value.get<std::string>();
}

// Nothing is coerced: 0, 1 and the string "true" are refused like other wrong types.
std::expected<bool, std::string> as_bool(const json::Value& value) {
  if (!value.is_boolean()) return std::unexpected(type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

// Accepts only numbers held as unsigned and at most 2^63-1. So 5 is returned, 9223372036854775808
// fails the limit and falls through to "invalid value", -1 is an integer but not unsigned and ends
// there too, and 3.0 is refused earlier as "invalid type".
std::expected<std::int64_t, std::string> as_number(const json::Value& value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // The limit is tested while the number is still unsigned; casting first would turn 2^63 into a
    // negative number that passes for a valid one.
    if (n <= kMax) return static_cast<std::int64_t>(n);
  } else if (!value.is_number_integer()) {
    return std::unexpected(type_mismatch(value, kWholeNumber));
  }
  return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                     json::value_to_string(value), kWholeNumber));
}

std::expected<std::int64_t, std::string> as_signed_number(const json::Value& value) {
  // is_number_integer also holds for unsigned numbers, hence the second test. -7 is returned here,
  // while 7 held as unsigned goes on to as_number, which checks the upper limit before the cast.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  return as_number(value);
}

// Checks just the outer shape; elements of whatever type, nulls included, are copied as they are.
std::expected<std::vector<json::Value>, std::string> as_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(type_mismatch(value, "a sequence"));
  return std::vector<json::Value>(value.begin(), value.end());
}

std::expected<std::vector<std::string>, std::string> as_text_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(type_mismatch(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json::Value& element : value) {
    auto text = as_text(element);
    // The first element that is not a string refuses the whole list, so a caller never gets a
    // partial one. The reason describes the element but not its position.
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Judges one field's value and copies nothing; as_record stores the value after this succeeds.
// Absence is not seen here, since it is settled before the call.
std::expected<void, std::string> check_field(const json::Value& value, const RecordField& field) {
  switch (field.type) {
    case FieldType::kText:
      if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
      return {};
    case FieldType::kAny:
      return {};
    case FieldType::kOptionalTextOrNull:
      if (!value.is_string() && !value.is_null()) {
        return std::unexpected(type_mismatch(value, "a string or null"));
      }
      return {};
  }
  return {};
}

// Tells whether a field may be left out. kAny does not count: it accepts null, but the field has
// to be present.
bool optional_field(const RecordField& field) {
  return field.type == FieldType::kOptionalTextOrNull;
}

std::expected<json::Value, std::string> as_record(const json::Value& value,
                                                  const RecordSpec& record) {
  json::Value out = json::Value::object();
  if (value.is_object()) {
    // The loop runs over the declared fields rather than the members received, which is why
    // unknown keys never reach the result.
    for (const RecordField& field : record.fields) {
      auto it = value.find(field.name);
      if (it == value.end()) {
        // Skipping without storing a null lets the receiver tell a field left out from one given
        // as null.
        if (optional_field(field)) continue;
        return std::unexpected(fmt::format("missing field `{}`", field.name));
      }
      if (auto ok = check_field(*it, field); !ok) return std::unexpected(ok.error());
      out[std::string(field.name)] = *it;
    }
    return out;
  }
  if (value.is_array()) {
    // Becomes the position just after the last field that is not optional, which is the shortest
    // array allowed. With text, any, optional, optional it ends at 2, so lengths 2 to 4 pass. With
    // text, optional, text it is 3, because a gap in the middle cannot be expressed by position.
    std::size_t required = 0;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (!optional_field(record.fields[i])) required = i + 1;
    }
    // The upper bound also keeps the index into record.fields valid in the loop below.
    if (value.size() < required || value.size() > record.fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         value.size(), record.name, record.fields.size()));
    }
    // Runs over the values given, so trailing optional fields that were left out stay absent from
    // the object, as in the object form.
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = check_field(value[i], record.fields[i]); !ok) {
        return std::unexpected(ok.error());
      }
      out[std::string(record.fields[i].name)] = value[i];
    }
    return out;
  }
  return std::unexpected(type_mismatch(value, fmt::format("struct {}", record.name)));
}

// Elements are read independently, so one list may mix records in object form and in array form.
// The first bad record refuses the list, and an empty array gives an empty list.
std::expected<std::vector<json::Value>, std::string> as_record_list(const json::Value& value,
                                                                    const RecordSpec& record) {
  if (!value.is_array()) return std::unexpected(type_mismatch(value, "a sequence"));
  std::vector<json::Value> out;
  out.reserve(value.size());
  for (const json::Value& element : value) {
    auto one = as_record(element, record);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// Reads a required argument through `convert`.
template <class Convert>
auto required(std::string_view command, std::string_view key, const Payload& payload,
              Convert convert) -> Read<typename decltype(convert(json::Value()))::value_type> {
  // With the optional flag false, a successful lookup always holds a real pointer, so it is
  // followed below without a test. A JSON null is passed to the converter, which decides whether
  // to accept it.
  auto found = lookup(command, key, payload, false);
  // A refusal from lookup already names key and command and is passed on unchanged; only the
  // converter's bare reason still needs wrapping.
  if (!found) return std::unexpected(std::move(found.error()));
  auto converted = convert(**found);
  if (!converted) return std::unexpected(invalid_args(key, command, converted.error()));
  return std::move(*converted);
}

// Like required, but the result type wraps the converter's value type in std::optional. A missing
// or null argument gives none without calling the converter, while a value of the wrong type is
// still refused rather than dropped.
template <class Convert>
auto optional(std::string_view command, std::string_view key, const Payload& payload,
              Convert convert)
    -> Read<std::optional<typename decltype(convert(json::Value()))::value_type>> {
  auto found = lookup_optional(command, key, payload);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::nullopt;
  auto converted = convert(**found);
  if (!converted) return std::unexpected(invalid_args(key, command, converted.error()));
  return std::move(*converted);
}

// Words what was found for type_mismatch. Scalars show their value, but arrays and objects are
// only named, which keeps a large argument out of the refusal text.
std::string describe(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", json::value_to_string(value));
    case json::Value::value_t::number_float:
      return fmt::format("floating point `{}`", json::value_to_string(value));
    case json::Value::value_t::string:
      return fmt::format("string {}", json::value_to_string(value));
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

}  // namespace

// For the value true and the expectation "a string" this gives "invalid type: boolean `true`,
// expected a string".
std::string type_mismatch(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Takes the key before the command, the reverse of the argument readers. Both are string views, so
// swapped arguments would compile and merely produce a misleading text.
Rejection invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Rejection state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

Read<json::Value> json_argument(std::string_view command, std::string_view key,
                                const Payload& payload) {
  // This converter cannot fail, so the refusals left are those of lookup. It spells out
  // std::expected because required takes its result type from the converter's.
  return required(command, key, payload,
                  [](const json::Value& v) { return std::expected<json::Value, std::string>(v); });
}

Read<std::vector<json::Value>> json_list_argument(std::string_view command, std::string_view key,
                                                  const Payload& payload) {
  return required(command, key, payload, as_list);
}

Read<std::optional<std::vector<json::Value>>> optional_json_list_argument(std::string_view command,
                                                                          std::string_view key,
                                                                          const Payload& payload) {
  return optional(command, key, payload, as_list);
}

Read<std::string> text_argument(std::string_view command, std::string_view key,
                                const Payload& payload) {
  return required(command, key, payload, as_text);
}

Read<std::optional<std::string>> optional_text_argument(std::string_view command,
                                                        std::string_view key,
                                                        const Payload& payload) {
  return optional(command, key, payload, as_text);
}

Read<bool> bool_argument(std::string_view command, std::string_view key, const Payload& payload) {
  return required(command, key, payload, as_bool);
}

Read<std::optional<bool>> optional_bool_argument(std::string_view command, std::string_view key,
                                                 const Payload& payload) {
  return optional(command, key, payload, as_bool);
}

Read<std::int64_t> number_argument(std::string_view command, std::string_view key,
                                   const Payload& payload) {
  return required(command, key, payload, as_number);
}

Read<std::optional<std::int64_t>> optional_number_argument(std::string_view command,
                                                           std::string_view key,
                                                           const Payload& payload) {
  return optional(command, key, payload, as_number);
}

// Differs from optional_number_argument only in its converter, which lets negative numbers
// through.
Read<std::optional<std::int64_t>> optional_signed_number_argument(std::string_view command,
                                                                  std::string_view key,
                                                                  const Payload& payload) {
  return optional(command, key, payload, as_signed_number);
}

Read<std::vector<std::string>> text_list_argument(std::string_view command, std::string_view key,
                                                  const Payload& payload) {
  return required(command, key, payload, as_text_list);
}

Read<std::optional<std::vector<std::string>>> optional_text_list_argument(std::string_view command,
                                                                          std::string_view key,
                                                                          const Payload& payload) {
  return optional(command, key, payload, as_text_list);
}

Read<std::map<std::string, std::string>> text_map_argument(std::string_view command,
                                                           std::string_view key,
                                                           const Payload& payload) {
  // Every member has to be a string: {"a": "x", "b": null} is refused as a whole, since a null
  // inside the map does not count as left out. An empty object gives an empty map.
  return required(command, key, payload,
                  [](const json::Value& value)
                      -> std::expected<std::map<std::string, std::string>, std::string> {
                    if (!value.is_object()) return std::unexpected(type_mismatch(value, "a map"));
                    std::map<std::string, std::string> out;
                    for (const auto& [name, member] : value.items()) {
                      auto text = as_text(member);
                      if (!text) return std::unexpected(text.error());
                      out.emplace(name, std::move(*text));
                    }
                    return out;
                  });
}

Read<std::vector<json::Value>> record_list_argument(std::string_view command, std::string_view key,
                                                    const Payload& payload,
                                                    const RecordSpec& record) {
  // Capturing the record by reference is enough, because the converter runs and finishes inside
  // this call.
  return required(command, key, payload,
                  [&record](const json::Value& v) { return as_record_list(v, record); });
}

Read<std::optional<std::vector<json::Value>>> optional_record_list_argument(
    std::string_view command, std::string_view key, const Payload& payload,
    const RecordSpec& record) {
  // None and an empty list stay distinct: a missing or null argument gives none, [] gives a list
  // without records. A null among the records is refused by as_record.
  return optional(command, key, payload,
                  [&record](const json::Value& v) { return as_record_list(v, record); });
}

}  // namespace storloom::framework
