// The application window: one GtkWindow with one bridged WebKitWebView showing the embedded front
// end, built from a window configuration. Navigation away from the app's origin is refused, and
// no page may open another view.
//
// Main thread only. The window belongs to GTK: it is destroyed when the person closes it, by
// close(), or with the process; on_closed then runs once.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/context.h"

namespace storloom::shell::gtk {

struct WindowOptions {
  std::shared_ptr<const framework::Context> context;
  std::shared_ptr<framework::App> app;
  std::string invoke_key;
  // Opens addresses that pass the opener's rule; by default the desktop's handler.
  std::function<void(const std::string&)> opener;
  // Told of every navigation the window refused (the address asked for).
  std::function<void(const std::string&)> on_navigation_refused;
  std::function<void()> on_closed;
};

class MainWindow {
 public:
  // Builds and shows the window and starts loading its page. Fails when the configuration cannot
  // make a window.
  static std::expected<MainWindow*, std::string> create(const framework::WindowConfig& config,
                                                        WindowOptions options);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The same path as the person closing the window.
  void close();

 private:
  MainWindow() = default;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowOptions options_;
};

}  // namespace storloom::shell::gtk
