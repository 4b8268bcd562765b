/*
 * Filters a JSON value down to its texts without failing, so a caller cannot tell ill-typed input
 * from an empty array.
 */
#include "plugins/json_strings.h"

namespace storloom::plugins {

std::vector<std::string> json_strings(const json::Value& values) {
  std::vector<std::string> texts;
  if (!values.is_array()) return texts;
  for (const json::Value& element : values) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace storloom::plugins
