/*
 * Builds an App with its managed states and asset scope, then opens a main window. A step that
 * fails ends its function with an error text, so no half-registered App is returned. The window is
 * handed out once its page, polled through run_in_page, reports ready.
 */
#include "app_window.h"

#include <utility>

#include "framework/asset_scope.h"
#include "framework/bridge_gate.h"
#include "page_driver.h"
#include "shell/managed_states.h"

namespace storloom::e2e {

std::expected<std::shared_ptr<framework::App>, std::string> new_app(
    const std::filesystem::path& base, std::shared_ptr<platform::Dialogs> dialogs,
    audio::TakeServerConfig takes) {
  auto app =
      std::make_shared<framework::App>(framework::AppFolders::under(base), std::move(dialogs));
  if (auto registered = shell::register_managed_states(*app, takes); !registered) {
    return std::unexpected(registered.error());
  }
  if (auto managed = app->manage(std::make_shared<framework::AssetScope>()); !managed) {
    return std::unexpected(managed.error());
  }
  return app;
}

std::expected<shell::gtk::MainWindow*, std::string> open_main_window(
    shell::gtk::WindowOptions options) {
  if (options.invoke_key.empty()) {
    auto key = framework::new_invoke_key();
    if (!key) return std::unexpected(key.error());
    options.invoke_key = std::move(*key);
  }
  // Looked up before options is moved into create, as the context is reached through it.
  const auto* config = options.context->window("main");
  if (config == nullptr) return std::unexpected(std::string("no main window in the context"));
  auto window = shell::gtk::MainWindow::create(*config, std::move(options));
  if (!window) return std::unexpected(window.error());
  WebKitWebView* view = (*window)->view();
  // Until the element with id app exists the script throws, which counts as not ready, and polling
  // goes on. The answer is JSON text, hence the quotes inside the compared string.
  if (!spin_until([view] {
        auto state = run_in_page(view, "return document.getElementById('app').dataset.slState;");
        return state && *state == "\"ready\"";
      })) {
    return std::unexpected(std::string("the page never became ready"));
  }
  return *window;
}

}  // namespace storloom::e2e
