#include "lib/invoke.h"

namespace storloom::lib {

// No command body is built yet: every name is answered "not found" by the caller.
bool dispatch_command(InvokeRequest) { return false; }

}  // namespace storloom::lib
