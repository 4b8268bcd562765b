/*
 * Wraps the callable in a one-shot GLib source; the heap copy lives until GLib drops the callback
 * and its destroy function deletes it.
 */
#include "shell/gtk/main_loop.h"

#include <glib.h>

namespace storloom::shell::gtk {

void post_to_main(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // Raised from the default idle priority, so pending redraws do not hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace storloom::shell::gtk
