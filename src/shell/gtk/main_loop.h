// Posting work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace storloom::shell::gtk {

// Queues `work` on the default main context and returns at once, from any thread; it never runs
// inline, even on the main thread, so a caller that holds a lock cannot re-enter itself.
// Exceptions thrown by `work` are swallowed (they must not cross into GLib).
void post_to_main(std::function<void()> work);

}  // namespace storloom::shell::gtk
