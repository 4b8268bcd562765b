// Pieces shared by the compact and the canonical writer, so both give the same bytes for the
// same scalar: string literals and numbers. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace storloom::json::detail {

// Appends a quoted string literal: `"` and `\` escaped, the control characters below U+0020 as
// \b \t \n \f \r or \u00xx (lowercase), every other byte unchanged.
void append_quoted(std::string_view text, std::string& out);

// Appends the text of a null, boolean, number or string value. Answers false, appending nothing,
// for an array or an object.
bool append_scalar(const Value& value, std::string& out,
                   ExponentPlus plus = ExponentPlus::kWritten);

}  // namespace storloom::json::detail
