/*
 * Lets a test on the main loop's own thread wait for WebKit's asynchronous work. spin_until turns
 * the default GLib context until a condition holds, and the other two functions start an operation
 * whose callback, run by that same loop, sets what the condition reads. A condition may itself
 * call run_in_page, as window tests do when polling; the loops then nest, and the outer limit is
 * checked only between such calls.
 */
#include "page_driver.h"

#include <memory>
#include <optional>

namespace storloom::e2e {

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition comes before the deadline, so one that already holds returns true without an
  // iteration.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Non-blocking, so the deadline is still checked when no event arrives; the 2 ms sleep below
    // keeps an idle wait from using a full core.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

bool load_and_wait(WebKitWebView* view, const std::string& uri) {
  bool finished = false;
  auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // WebKit also emits this event after a failed load, so true means the load ended, not that it
    // succeeded.
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
  };
  // Connected before the load starts so the event can't be missed, and disconnected even after a
  // time-out, since the handler holds a pointer to a local variable.
  gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &finished);
  webkit_web_view_load_uri(view, uri.c_str());
  bool done = spin_until([&] { return finished; });
  g_signal_handler_disconnect(view, handler);
  return done;
}

std::expected<std::string, std::string> run_in_page(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    std::optional<std::expected<std::string, std::string>> result;
  };
  // Shared with the callback, which may still come after a test gave up waiting.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap-allocated shared_ptr passed as user data, so every return from the
        // callback drops its reference.
        std::unique_ptr<std::shared_ptr<Outcome>> holder(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* out = holder->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->result = std::unexpected(std::string(error ? error->message : "no result"));
          g_clear_error(&error);
          return;
        }
        // Undefined has no JSON form and is reported as the bare word undefined, while a page
        // string "undefined" comes back with quotes.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        out->result = std::string(json ? json : "undefined");
        g_free(json);
        g_object_unref(value);
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!spin_until([&] { return outcome->result.has_value(); })) {
    return std::unexpected(std::string("the page did not answer"));
  }
  return *outcome->result;
}

}  // namespace storloom::e2e
