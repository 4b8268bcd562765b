// Agents: the AI agents' listener and their pending requests. Empty until the agents work fills
// it in; it is registered at start so that its place in the registry is fixed.
#pragma once

namespace storloom::state {

class Agents {};

}  // namespace storloom::state
