// A second view with the same bridge, showing a page from a loopback HTTP server: the page gets
// no bridge script, and its calls are refused even when it knows the invoke key.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/bridge_gate.h"
#include "framework/context.h"
#include "loopback_server.h"
#include "page_driver.h"
#include "platform/scripted_dialogs.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/schemes.h"
#include "support/temp_dir.h"

namespace storloom::e2e {
namespace {

// Builds a script that posts straight to the message handler, so it also works on a page without
// the bridge script. Key and command go through the JSON writer, which quotes and escapes them
// into JavaScript string literals.
std::string post_with_key(const std::string& key, const std::string& command) {
  return "return await window.webkit.messageHandlers.storloom.postMessage(JSON.stringify("
         "{key: " +
         json::value_to_string(json::Value(key)) +
         ", cmd: " + json::value_to_string(json::Value(command)) + ", args: {}}));";
}

TEST(RemoteOrigin, ABridgedViewRefusesEveryCallFromAnotherOrigin) {
  testing::TempDir dir;
  auto built = framework::generated_context();
  ASSERT_TRUE(built.has_value());
  auto context = std::make_shared<const framework::Context>(std::move(*built));
  auto app = std::make_shared<framework::App>(framework::AppFolders::under(dir.path()),
                                              std::make_shared<platform::ScriptedDialogs>());
  // The view's bridge and the page's calls share this key, so a refusal below can't come from a
  // wrong key.
  auto key = framework::new_invoke_key();
  ASSERT_TRUE(key.has_value());

  WebKitWebContext* web_context = shell::gtk::new_app_web_context(context, app);
  WebKitSettings* settings = webkit_settings_new();
  WebKitWebView* view = shell::gtk::new_bridged_view(
      web_context, settings, {context, app, *key, "main", nullptr, [](const std::string&) {}});
  // Turns the new widget's floating reference into one the test owns, so the view outlives the
  // window's destruction until the unref at the end.
  g_object_ref_sink(view);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  LoopbackPageServer server;
  std::string remote = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(load_and_wait(view, remote));
  // Checks state and title together, so the calls below run in the server's finished page and not
  // in a document being left.
  ASSERT_TRUE(spin_until([&] {
    auto title = run_in_page(view, "return document.readyState + ' ' + document.title;");
    return title && *title == "\"complete elsewhere\"";
  }));

  // typeof yields a string, so the expected JSON text carries its own quotes.
  EXPECT_EQ(*run_in_page(view, "return typeof window.__STORLOOM__;"), "\"undefined\"");
  for (const char* command : {"storloom_session", "storloom_environment", "plugin:log|log",
                              "plugin:event|listen", "plugin:shell|open"}) {
    // The reply is itself a JSON string, so run_in_page encodes it a second time and the expected
    // text is wrapped the same way. For storloom_session the inner text is {"err":"Command
    // storloom_session not allowed by ACL"}.
    EXPECT_EQ(run_in_page(view, post_with_key(*key, command)),
              json::value_to_string(json::Value(std::string("{\"err\":\"Command ") + command +
                                                " not allowed by ACL\"}")))
        << command;
  }

  // The same view and bridge on the app's own page are admitted: the origin made the difference.
  ASSERT_TRUE(load_and_wait(view, "storloom-app://localhost/index.html"));
  // The bridge object's presence shows that its script has run in the app's page before a command
  // is posted.
  ASSERT_TRUE(spin_until([&] {
    auto ready = run_in_page(view, "return typeof window.__STORLOOM__;");
    return ready && *ready == "\"object\"";
  }));
  EXPECT_EQ(run_in_page(view, post_with_key(*key, "plugin:app|name")),
            json::value_to_string(json::Value(R"({"ok":"StorLoom"})")));

  // The window lets go of the view first; the test then drops its own references to view, settings
  // and web context.
  gtk_widget_destroy(window);
  g_object_unref(view);
  g_object_unref(settings);
  g_object_unref(web_context);
}

}  // namespace
}  // namespace storloom::e2e
