// Canonical JSON text of project files: UTF-8, two-space indent, one member or element per
// line, keys in byte order, "[]" and "{}" for empty containers, one final line feed.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace storloom::fs {

// The whole file text of a value, ending in exactly one line feed. Never fails.
std::string to_pretty_json(const json::Value& value);
// Appends the text of one value at an indent level, without a final line feed.
void write_pretty_value(const json::Value& value, int level, std::string& out);
// Appends one JSON string literal, quotation marks included.
void write_json_string(std::string_view text, std::string& out);

}  // namespace storloom::fs
