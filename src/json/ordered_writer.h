// Indented JSON text whose object members keep the order they were added in, for the small
// per-computer files whose member order is part of their format (agents.json, plugin.json).
// Same scalars as the canonical writer; two spaces per level, one member or element per line,
// a colon and one space after each key, "[]" and "{}" for empty containers, no final newline.
// Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace storloom::json {

using OrderedValue = nlohmann::ordered_json;

std::string to_ordered_text(const OrderedValue& value);

}  // namespace storloom::json
