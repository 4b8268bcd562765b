#include "plugins/process.h"

namespace storloom::plugins::process {

std::expected<void, CommandError> stop_program(state::PluginProcesses& /*registry*/,
                                               std::string_view /*plugin_id*/) {
  return {};
}

}  // namespace storloom::plugins::process
