#include "lib/gtk/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "lib/app.h"
#include "lib/asset_scope.h"
#include "lib/bridge_gate.h"
#include "lib/context.h"
#include "lib/folders.h"
#include "lib/gtk/app_life.h"
#include "lib/log.h"
#include "lib/run_events.h"
#include "lib/setup.h"
#include "lib/start.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/main_window.h"
#include "state/managed_states.h"

namespace storloom::lib {
namespace {

void start_failed(const std::string& description) {
  std::fprintf(stderr, "StorLoom could not start its window: %s\n", description.c_str());
}

struct Running {
  platform::gtk::MainWindow* window = nullptr;
  bool quitting = false;
};

// SIGTERM and SIGINT take the path of closing the window.
gboolean on_stop_signal(gpointer data) {
  auto* running = static_cast<Running*>(data);
  spdlog::info("storloom: asked to stop");
  if (running->window != nullptr) {
    running->window->close();
  } else if (!running->quitting) {
    running->quitting = true;
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

// The setup step: the window labelled "main", built from its configuration.
std::expected<void, std::string> setup(const std::shared_ptr<const Context>& context,
                                       const std::shared_ptr<App>& app, const std::string& key,
                                       Running& running) {
  const WindowConfig* config = context->window("main");
  if (config == nullptr) return {};
  platform::gtk::WindowOptions options{context, app, key, nullptr, nullptr, [&running] {
                                         running.window = nullptr;
                                         if (!running.quitting) {
                                           running.quitting = true;
                                           gtk_main_quit();
                                         }
                                       }};
  auto window = platform::gtk::MainWindow::create(*config, std::move(options));
  if (!window) return std::unexpected(window.error());
  running.window = *window;
  return {};
}

}  // namespace

int run(int argc, char** argv, LaunchPlan plan) {
  // 1. The invoke key of this start.
  auto key = new_invoke_key();
  if (!key) {
    std::fprintf(stderr, "StorLoom could not start: %s\n", key.error().c_str());
    return kExitStartFailed;
  }

  // 2–5. The application handle and its managed states.
  AppFolders folders = AppFolders::from_environment();
  auto app = std::make_shared<App>(folders, std::make_shared<platform::gtk::GtkDialogs>());
  auto managed = state::register_managed_states(*app);
  if (managed) managed = app->manage(std::make_shared<AssetScope>());
  if (!managed) {
    std::fprintf(stderr, "StorLoom could not start: %s\n", managed.error().c_str());
    return kExitStartFailed;
  }

  // 6. The generated context, on a thread with a large stack, joined at once.
  std::optional<std::expected<Context, std::string>> built;
  auto thread = run_with_stack(kContextStackBytes, [&] { built.emplace(generated_context()); });
  if (!thread) {
    if (!thread.error().body_failed) {
      std::fprintf(stderr, "%s\n", thread.error().text.c_str());
      return kExitStartFailed;
    }
    std::fprintf(stderr, "StorLoom: the generated context failed while it was built: %s\n",
                 thread.error().text.c_str());
    return kExitContextFailed;
  }
  if (!built || !*built) {
    std::fprintf(stderr, "StorLoom: the generated context failed while it was built: %s\n",
                 built ? built->error().c_str() : "no context");
    return kExitContextFailed;
  }
  auto context = std::make_shared<const Context>(std::move(**built));

  // 7. The window system and the log.
  if (!gtk_init_check(&argc, &argv)) {
    start_failed("the window system is not available (no display could be opened)");
    return kExitStartFailed;
  }
  if (!folders.log) {
    start_failed("no folder for the log (HOME is not set)");
    return kExitStartFailed;
  }
  if (auto logged = init_log({.folder = *folders.log}); !logged) {
    start_failed(logged.error());
    return kExitStartFailed;
  }
  spdlog::info("storloom: starting {} {}", context->identity.product_name,
               context->identity.version_text);

  // 8. The window, the start-up steps, then the loop until it closes. A stop asked for while the
  // start-up steps run is handled as soon as the loop turns.
  Running running;
  const guint on_term = g_unix_signal_add(SIGTERM, on_stop_signal, &running);
  const guint on_int = g_unix_signal_add(SIGINT, on_stop_signal, &running);
  const auto give_up = [&] {
    g_source_remove(on_term);
    g_source_remove(on_int);
    shutdown_log();
    return kExitStartFailed;
  };
  if (auto ready = setup(context, app, *key, running); !ready) {
    start_failed(ready.error());
    return give_up();
  }
  if (auto steps = start_application_life(app, StartupInputs::from_process(argc, argv),
                                          default_startup_services(), std::move(plan));
      !steps) {
    std::fprintf(stderr, "StorLoom could not start: %s\n", steps.error().c_str());
    return give_up();
  }
  gtk_main();

  // Closing the window and both signals end here: the exit hooks, then the process, without
  // waiting for threads of the open project.
  spdlog::info("storloom: exiting");
  exit_application(*app, 0);
}

}  // namespace storloom::lib
