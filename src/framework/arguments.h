// Argument readers: each takes one named argument out of a request's payload, or gives the
// rejection value the window receives instead of an answer.
//
// Lookup of one argument: an empty key is refused; a raw-bytes payload refuses every kind; a
// member named by the key is converted by the kind; with no such member (or a payload that is not
// an object) the optional kinds give none and the others are refused as missing. An optional
// argument that is null reads as none; a required JSON value that is null reads as null. Every
// refusal is the bare JSON string "invalid args `{key}` for command `{command}`: {reason}".
//
// Numbers are whole numbers from 0 to 2^63-1 held as integers; a number held as floating point
// (3.0, 1e2) is the wrong type. Records are read as an object (other keys ignored) or as an array
// of the field values in declared order (trailing optional fields may be left out); a record is
// answered as an object holding the fields that were given (an optional field given as null
// stays null, one left out stays out). Plain functions: no locks, no shared data; every value is
// a copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/invoke.h"
#include "json/json.h"

namespace storloom::framework {

// The value sent back instead of an answer: a CommandError's wire object or a bare JSON string.
using Rejection = json::Value;
template <class T>
using Read = std::expected<T, Rejection>;

enum class FieldType {
  kText,                // a JSON string, required
  kAny,                 // any JSON value, required (null included)
  kOptionalTextOrNull,  // left out, null, or a JSON string; null and absence are kept apart
};

struct RecordField {
  std::string_view name;
  FieldType type;
};

struct RecordSpec {
  std::string_view name;
  std::span<const RecordField> fields;
};

// "invalid args `{key}` for command `{command}`: {reason}" as a JSON string.
Rejection invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "state not managed for field `{key}` on command `{command}`. You must call `.manage()` before
// using this command" as a JSON string.
Rejection state_not_managed(std::string_view key, std::string_view command);

Read<json::Value> json_argument(std::string_view command, std::string_view key,
                                const Payload& payload);
Read<std::vector<json::Value>> json_list_argument(std::string_view command, std::string_view key,
                                                  const Payload& payload);
Read<std::optional<std::vector<json::Value>>> optional_json_list_argument(std::string_view command,
                                                                          std::string_view key,
                                                                          const Payload& payload);
Read<std::string> text_argument(std::string_view command, std::string_view key,
                                const Payload& payload);
Read<std::optional<std::string>> optional_text_argument(std::string_view command,
                                                        std::string_view key,
                                                        const Payload& payload);
Read<bool> bool_argument(std::string_view command, std::string_view key, const Payload& payload);
Read<std::optional<bool>> optional_bool_argument(std::string_view command, std::string_view key,
                                                 const Payload& payload);
Read<std::int64_t> number_argument(std::string_view command, std::string_view key,
                                   const Payload& payload);
Read<std::optional<std::int64_t>> optional_number_argument(std::string_view command,
                                                           std::string_view key,
                                                           const Payload& payload);
// A whole number from -2^63 to 2^63-1; a fraction or a number outside that range is refused.
Read<std::optional<std::int64_t>> optional_signed_number_argument(std::string_view command,
                                                                  std::string_view key,
                                                                  const Payload& payload);
Read<std::vector<std::string>> text_list_argument(std::string_view command, std::string_view key,
                                                  const Payload& payload);
Read<std::optional<std::vector<std::string>>> optional_text_list_argument(std::string_view command,
                                                                          std::string_view key,
                                                                          const Payload& payload);
Read<std::map<std::string, std::string>> text_map_argument(std::string_view command,
                                                           std::string_view key,
                                                           const Payload& payload);
Read<std::vector<json::Value>> record_list_argument(std::string_view command, std::string_view key,
                                                    const Payload& payload,
                                                    const RecordSpec& record);
Read<std::optional<std::vector<json::Value>>> optional_record_list_argument(
    std::string_view command, std::string_view key, const Payload& payload,
    const RecordSpec& record);

// A managed state of the request's application, or the "state not managed" refusal.
template <class T>
Read<std::shared_ptr<T>> state_argument(std::string_view command, std::string_view key,
                                        const App& app) {
  if (auto state = app.state<T>()) return state;
  return std::unexpected(state_not_managed(key, command));
}

// The reason text of a value of the wrong type: "invalid type: {what was found}, expected {what}".
std::string type_mismatch(const json::Value& found, std::string_view expected);

}  // namespace storloom::framework
