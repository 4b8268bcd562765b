// The texts among the elements of a JSON array.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"

namespace storloom::plugins {

// The string elements of the array, copied, in their order; elements of other types are skipped.
// A value that is not an array has no elements and gives the empty list.
std::vector<std::string> json_strings(const json::Value& values);

}  // namespace storloom::plugins
