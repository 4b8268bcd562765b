// PluginProcesses: the plugins' running programs. Empty until the plugins work fills it in; it is
// registered at start so that its place in the registry is fixed.
#pragma once

namespace storloom::state {

class PluginProcesses {};

}  // namespace storloom::state
