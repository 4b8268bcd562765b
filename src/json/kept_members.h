// Reading only some members of a JSON object text.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "json/json.h"

namespace storloom::json {

// parse_strict for a text of which only some members of its top-level object are wanted: the
// answer and every refusal are parse_strict's, except that a top-level object holds only the
// members named in `kept`. The others are checked in full but not built, which spares their
// allocations.
std::expected<Value, ParseError> parse_strict_members(std::string_view text,
                                                      std::span<const std::string_view> kept);

}  // namespace storloom::json
