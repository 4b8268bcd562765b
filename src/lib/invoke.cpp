/*
 * Moves each request into dispatch_command without inspecting it, and words the text for an
 * unknown command.
 */
#include "lib/invoke.h"

#include <fmt/format.h>

#include <utility>

namespace storloom::lib {

bool invoke_handler(InvokeRequest request) { return dispatch_command(std::move(request)); }

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace storloom::lib
