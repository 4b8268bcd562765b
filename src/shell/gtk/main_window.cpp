#include "shell/gtk/main_window.h"

#include <spdlog/spdlog.h>

#include "framework/bridge_gate.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/schemes.h"
#include "text/redact.h"

namespace storloom::shell::gtk {

std::expected<MainWindow*, std::string> MainWindow::create(const framework::WindowConfig& config,
                                                           WindowOptions options) {
  if (config.width < config.min_width || config.height < config.min_height || config.url.empty()) {
    return std::unexpected("the window configuration \"" + config.label + "\" is not usable");
  }
  auto* self = new MainWindow();
  self->options_ = std::move(options);

  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(self->window_, config.title.c_str());
  gtk_window_set_default_size(self->window_, config.width, config.height);
  gtk_window_set_resizable(self->window_, config.resizable);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);

  WebKitWebContext* web_context = new_app_web_context(self->options_.context, self->options_.app);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The page's console on standard output, when a developer asks for it.
  const char* console = g_getenv("STORLOOM_WEBVIEW_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, console != nullptr && *console == '1');

  BridgeOptions bridge{self->options_.context, self->options_.app, self->options_.invoke_key,
                       config.label,           self->window_,      self->options_.opener};
  // The page may start a take playing without a click of its own: the player asks the core for
  // the take's address before it plays, and WebKit's default policy refuses an audible play()
  // once that wait has used up the click that asked for it. The window shows only the
  // app's own page (every navigation away is refused).
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  self->view_ = new_bridged_view(web_context, settings, std::move(bridge), policies);
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(web_context);  // the view holds it

  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self);
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  g_signal_connect(self->window_, "destroy", G_CALLBACK(on_destroy), self);

  webkit_web_view_load_uri(self->view_, framework::app_address(config.url).c_str());
  gtk_widget_show_all(GTK_WIDGET(self->window_));
  return self;
}

void MainWindow::close() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = address ? address : "";
  // New windows are never made, and the view never leaves the app's origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      framework::origin_of(target) != framework::Origin::kLocal) {
    webkit_policy_decision_ignore(decision);
    spdlog::warn("storloom: the window refused to open {}", text::redact_log_record(target));
    if (self->options_.on_navigation_refused) self->options_.on_navigation_refused(target);
    return TRUE;
  }
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  auto closed = std::move(self->options_.on_closed);
  delete self;
  if (closed) closed();
}

}  // namespace storloom::shell::gtk
