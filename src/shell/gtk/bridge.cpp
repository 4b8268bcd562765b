/*
 * Carries calls from a page to the command layer and events back to the page. A script message
 * goes through on_script_message to Bridge::on_message, which parses it, has admit_call choose a
 * route and answers through a Reply. Plug-in calls are answered on the spot, while a command holds
 * the Reply and may answer later. Reply and WindowEventSink post their WebKit work to the main
 * loop, since their callers may be on other threads. The listener registry is shared: plug-in
 * calls receive it, and the sink consults it before sending an event.
 */
#include "shell/gtk/bridge.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <utility>

#include "audio/take_server.h"
#include "commands/command_table.h"
#include "framework/bridge_gate.h"
#include "framework/invoke.h"
#include "framework/plugin_calls.h"
#include "platform/event_sink.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/main_loop.h"

namespace storloom::shell::gtk {
namespace {

// One pending answer to the page. The page's promise is settled exactly once, on the main loop,
// whichever thread answers; an answer that never comes (its resolver dropped) still settles it.
class Reply {
 public:
  // Takes its own references on both objects, because the answer may come after WebKit's signal
  // handler has returned.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}

  ~Reply() {
    if (!sent_.load()) {
      send(framework::reply_envelope(
          std::unexpected(json::Value("Command " + command_ + " ended without an answer"))));
    }
    // Copied out of the members because this object is gone by the time the posted work runs. The
    // references are dropped on the main loop, as the last one may finalize a WebKit object.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void send(std::string envelope) {
    // The exchange lets one caller through: if two threads answer together, the first gets false
    // and posts its envelope, the other gets true and returns.
    if (sent_.exchange(true)) return;
    // These extra references belong to the posted work, which may run after this Reply has been
    // destroyed.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  std::atomic<bool> sent_{false};
};

// The call the page sent, or the refusal text when it cannot be read.
std::expected<framework::BridgeCall, std::string> read_call(JSCValue* message) {
  if (!jsc_value_is_string(message)) return std::unexpected("the call could not be read");
  char* raw = jsc_value_to_string(message);
  std::string text(raw ? raw : "");
  g_free(raw);
  return framework::read_bridge_call(text);
}

// The core's events, delivered to the page while it is on the app's origin and listens to them.
class WindowEventSink final : public platform::EventSink,
                              public std::enable_shared_from_this<WindowEventSink> {
 public:
  WindowEventSink(WebKitWebView* view, std::shared_ptr<framework::EventListeners> listeners)
      : listeners_(std::move(listeners)) {
    // Weak, so the sink never keeps the view alive and work still queued when the view goes can
    // notice that.
    g_weak_ref_init(&view_, view);
  }
  ~WindowEventSink() override { g_weak_ref_clear(&view_); }

  void emit(std::string_view name, std::string_view payload_json) override {
    if (!listeners_->listens_to(name)) return;
    // The name is encoded as a JSON string, while the payload is inserted as it stands and so must
    // already be valid JSON: the name saved with the payload {"id":1} passes ("saved",{"id":1}).
    // The && guard makes the script do nothing in a page that has no dispatcher.
    std::string script = "window.__STORLOOM_DISPATCH__&&window.__STORLOOM_DISPATCH__(" +
                         json::value_to_string(json::Value(std::string(name))) + "," +
                         std::string(payload_json) + ");";
    // The sink may be destroyed before the posted work runs, so members are reached through `this`
    // only after the lock succeeds.
    std::weak_ptr<WindowEventSink> self = weak_from_this();
    post_to_main([this, self, script = std::move(script)] {
      auto alive = self.lock();
      if (!alive) return;
      // g_weak_ref_get returns a strong reference or null; the reference is given back at the end
      // of the work.
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
      if (view == nullptr) return;
      // Checked when the work runs, not when emit was called, because the view may have navigated
      // in between.
      const char* address = webkit_web_view_get_uri(view);
      if (address != nullptr && framework::origin_of(address) == framework::Origin::kLocal) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
      g_object_unref(view);
    });
  }

 private:
  GWeakRef view_;
  std::shared_ptr<framework::EventListeners> listeners_;
};

// One per view: it is the user data of the message signal and the WindowHost through which plug-in
// calls reach the window's title and the opener.
class Bridge final : public framework::WindowHost {
 public:
  Bridge(WebKitWebView* view, WebKitUserContentManager* manager, BridgeOptions options)
      : view_(view),
        manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
        options_(std::move(options)) {
    listeners_ = std::make_shared<framework::EventListeners>();
    sink_ = std::make_shared<WindowEventSink>(view, listeners_);
    sink_id_ = options_.app->add_event_sink(sink_);
    // GTK clears options_.window when the window goes away, so the null checks below also cover a
    // window that closes before the view does.
    if (options_.window != nullptr) {
      g_object_add_weak_pointer(G_OBJECT(options_.window),
                                reinterpret_cast<gpointer*>(&options_.window));
    }
  }

  // The signal is disconnected first, because the manager can outlive this object and would
  // otherwise call on_script_message with a deleted bridge.
  ~Bridge() override {
    if (handler_ != 0) g_signal_handler_disconnect(manager_, handler_);
    webkit_user_content_manager_unregister_script_message_handler(manager_, kMessageHandler);
    g_object_unref(manager_);
    options_.app->remove_event_sink(sink_id_);
    // A window that is still open must forget this pointer, or it would later write null into
    // freed memory.
    if (options_.window != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(options_.window),
                                   reinterpret_cast<gpointer*>(&options_.window));
    }
  }

  std::string title() const override {
    if (options_.window != nullptr) {
      const char* title = gtk_window_get_title(options_.window);
      return title ? title : "";
    }
    return title_;
  }
  void set_title(const std::string& title) override {
    // Stored even when a window shows it, so title() still returns the latest text after the
    // window has gone.
    title_ = title;
    if (options_.window != nullptr) gtk_window_set_title(options_.window, title.c_str());
  }
  void open_external(const std::string& address) override {
    if (options_.opener) {
      options_.opener(address);
    } else {
      open_with_desktop(address);
    }
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    auto call = read_call(message);
    if (!call) {
      // No command to name: this refusal is sent at once, so the unanswered text never shows.
      Reply(reply, context, "")
          .send(framework::reply_envelope(std::unexpected(json::Value(call.error()))));
      return;
    }
    // Shared with the command's resolver, which may outlive this method. When the last holder lets
    // go without answering, the destructor settles the page's promise.
    auto pending = std::make_shared<Reply>(reply, context, call->command);
    // The origin is judged from the view's own address, not from anything in the message; a view
    // without an address passes an empty string.
    const char* address = webkit_web_view_get_uri(view_);
    auto route = framework::admit_call(options_.context->permissions, options_.invoke_key, *call,
                                       address ? address : "", options_.window_label);
    if (!route) {
      pending->send(framework::reply_envelope(std::unexpected(json::Value(route.error()))));
      return;
    }
    if (*route == framework::Route::kPluginCall) {
      framework::PluginCallContext context{*options_.context, *options_.app, *this, *listeners_};
      pending->send(framework::reply_envelope(
          framework::serve_plugin_call(call->command, call->args, context)));
      return;
    }
    std::string command = call->command;
    framework::InvokeRequest request{command, std::move(call->args), options_.window_label,
                                     options_.app, [pending](framework::Response response) {
                                       pending->send(framework::reply_envelope(response));
                                     }};
    // False means the command was not found, and the refusal names it. Had the resolver answered
    // already, send would ignore this second answer.
    if (!commands::invoke_handler(std::move(request))) {
      pending->send(framework::reply_envelope(
          std::unexpected(json::Value(framework::not_found_text(command)))));
    }
  }

  // Set after construction, because connecting the signal needs the bridge's pointer as its data.
  // Zero means there is nothing to disconnect.
  void connect(gulong handler) { handler_ = handler; }

 private:
  WebKitWebView* view_;  // owns this bridge
  WebKitUserContentManager* manager_;
  BridgeOptions options_;
  std::string title_ = "StorLoom";
  std::shared_ptr<framework::EventListeners> listeners_;
  std::shared_ptr<WindowEventSink> sink_;
  framework::App::SinkId sink_id_ = 0;
  gulong handler_ = 0;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  // A C++ exception must not unwind through GLib's C signal code, so a std::exception is logged
  // and answered here.
  try {
    static_cast<Bridge*>(data)->on_message(message, reply);
  } catch (const std::exception& e) {
    spdlog::error("storloom: the bridge failed on a call: {}", e.what());
    webkit_script_message_reply_return_error_message(reply, "the call failed inside StorLoom");
  }
  // Tells WebKit the message was handled, even though the reply may be given later.
  return TRUE;
}

}  // namespace

void open_with_desktop(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    spdlog::warn("storloom: could not open {}: {}", address, error ? error->message : "unknown");
    g_clear_error(&error);
  }
}

WebKitWebView* new_bridged_view(WebKitWebContext* web_context, WebKitSettings* settings,
                                BridgeOptions options, WebKitWebsitePolicies* policies) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string pattern = std::string(framework::kAppOrigin) + "/*";
  const char* allow_list[] = {pattern.c_str(), nullptr};
  // Without an app, a TakeServer or a base address, the script receives an empty string and the
  // page sees null.
  const auto takes = options.app ? options.app->state<audio::TakeServer>() : nullptr;
  std::string source = bridge_script(options.invoke_key, takes ? takes->base().value_or("") : "");
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);

  // The manager can be set only while the view is being constructed, hence the property list. Its
  // script and message handler are already registered, so they are in place for the first page
  // loaded.
  auto* view = WEBKIT_WEB_VIEW(
      policies
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                         "user-content-manager", manager, "website-policies", policies, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                         "user-content-manager", manager, nullptr));
  // Moves options, so the invoke key and the app had to be read above.
  auto* bridge = new Bridge(view, manager, std::move(options));
  // The part after "::" is the signal's detail and limits it to messages posted to this handler
  // name.
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  bridge->connect(g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), bridge));
  // Hands ownership to the view: GLib runs the deleter when the view is finalized.
  g_object_set_data_full(G_OBJECT(view), "storloom-bridge", bridge,
                         [](gpointer data) { delete static_cast<Bridge*>(data); });
  g_object_unref(manager);  // the view and the bridge hold it
  return view;
}

}  // namespace storloom::shell::gtk
