// The command bridge of one web view: its own WebKitUserContentManager with the page script
// (holding the invoke key, injected into the app origin's top frame only) and the script message
// handler that checks each call (key, the view's current origin, the permission table) before it
// reaches the dispatcher or a plug-in call; and the event sink that carries the core's events to
// the page.
//
// Main thread only, except WindowEventSink::emit (any thread, never waits). The bridge lives as
// long as its view: it is attached to the view and destroyed with it.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/context.h"

namespace storloom::shell::gtk {

struct BridgeOptions {
  std::shared_ptr<const framework::Context> context;
  std::shared_ptr<framework::App> app;
  std::string invoke_key;
  std::string window_label = "main";
  // The window whose title the page reads and sets; may be null (the title is then kept here).
  GtkWindow* window = nullptr;
  // Opens an address that passed the opener's rule; by default the desktop's handler.
  std::function<void(const std::string&)> opener;
};

// A new web view in `web_context` with a bridge of its own. The view is floating (a GtkWidget),
// ready to be added to a container. Its events reach the page once it listens. `policies`, when
// given, are the view's website policies (WebKit's defaults otherwise).
WebKitWebView* new_bridged_view(WebKitWebContext* web_context, WebKitSettings* settings,
                                BridgeOptions options, WebKitWebsitePolicies* policies = nullptr);

// Opens an address in the desktop's default handler, logging a failure.
void open_with_desktop(const std::string& address);

}  // namespace storloom::shell::gtk
