/*
 * Builds the plain text that tells which command was not found.
 */
#include "framework/invoke.h"

#include <fmt/format.h>

namespace storloom::framework {

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace storloom::framework
