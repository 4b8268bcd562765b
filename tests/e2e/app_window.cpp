#include "app_window.h"

#include <utility>

#include "lib/asset_scope.h"
#include "lib/bridge_gate.h"
#include "page_driver.h"
#include "state/managed_states.h"

namespace storloom::e2e {

std::expected<std::shared_ptr<lib::App>, std::string> new_app(
    const std::filesystem::path& base, std::shared_ptr<platform::Dialogs> dialogs) {
  auto app = std::make_shared<lib::App>(lib::AppFolders::under(base), std::move(dialogs));
  if (auto registered = state::register_managed_states(*app); !registered) {
    return std::unexpected(registered.error());
  }
  if (auto managed = app->manage(std::make_shared<lib::AssetScope>()); !managed) {
    return std::unexpected(managed.error());
  }
  return app;
}

std::expected<platform::gtk::MainWindow*, std::string> open_main_window(
    platform::gtk::WindowOptions options) {
  if (options.invoke_key.empty()) {
    auto key = lib::new_invoke_key();
    if (!key) return std::unexpected(key.error());
    options.invoke_key = std::move(*key);
  }
  const auto* config = options.context->window("main");
  if (config == nullptr) return std::unexpected(std::string("no main window in the context"));
  auto window = platform::gtk::MainWindow::create(*config, std::move(options));
  if (!window) return std::unexpected(window.error());
  WebKitWebView* view = (*window)->view();
  if (!spin_until([view] {
        auto state = run_in_page(view, "return document.getElementById('app').dataset.slState;");
        return state && *state == "\"ready\"";
      })) {
    return std::unexpected(std::string("the page never became ready"));
  }
  return *window;
}

}  // namespace storloom::e2e
