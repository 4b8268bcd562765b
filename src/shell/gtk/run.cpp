#include "shell/gtk/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/asset_scope.h"
#include "framework/bridge_gate.h"
#include "framework/context.h"
#include "framework/folders.h"
#include "framework/log.h"
#include "shell/gtk/app_life.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/main_window.h"
#include "shell/managed_states.h"
#include "shell/run_events.h"
#include "shell/setup.h"
#include "shell/start.h"

namespace storloom::shell::gtk {
namespace {

void start_failed(const std::string& description) {
  std::fprintf(stderr, "StorLoom could not start its window: %s\n", description.c_str());
}

struct Running {
  shell::gtk::MainWindow* window = nullptr;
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
std::expected<void, std::string> setup(const std::shared_ptr<const framework::Context>& context,
                                       const std::shared_ptr<framework::App>& app,
                                       const std::string& key, Running& running) {
  const framework::WindowConfig* config = context->window("main");
  if (config == nullptr) return {};
  shell::gtk::WindowOptions options{context, app, key, nullptr, nullptr, [&running] {
                                      running.window = nullptr;
                                      if (!running.quitting) {
                                        running.quitting = true;
                                        gtk_main_quit();
                                      }
                                    }};
  auto window = shell::gtk::MainWindow::create(*config, std::move(options));
  if (!window) return std::unexpected(window.error());
  running.window = *window;
  return {};
}

}  // namespace

int run(int argc, char** argv, LaunchPlan plan, const AdjustApp& adjust) {
  // 1. The invoke key of this start.
  auto key = framework::new_invoke_key();
  if (!key) {
    std::fprintf(stderr, "StorLoom could not start: %s\n", key.error().c_str());
    return kExitStartFailed;
  }

  // 2–5. The application handle and its managed states.
  framework::AppFolders folders = framework::AppFolders::from_environment();
  auto app = std::make_shared<framework::App>(folders, std::make_shared<shell::gtk::GtkDialogs>());
  auto managed = shell::register_managed_states(*app);
  if (managed) managed = app->manage(std::make_shared<framework::AssetScope>());
  if (!managed) {
    std::fprintf(stderr, "StorLoom could not start: %s\n", managed.error().c_str());
    return kExitStartFailed;
  }
  if (adjust) adjust(*app);

  // 6. The generated context, on a thread with a large stack, joined at once.
  std::optional<std::expected<framework::Context, std::string>> built;
  auto thread =
      run_with_stack(kContextStackBytes, [&] { built.emplace(framework::generated_context()); });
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
  auto context = std::make_shared<const framework::Context>(std::move(**built));

  // 7. The window system and the log.
  if (!gtk_init_check(&argc, &argv)) {
    start_failed("the window system is not available (no display could be opened)");
    return kExitStartFailed;
  }
  if (!folders.log) {
    start_failed("no folder for the log (HOME is not set)");
    return kExitStartFailed;
  }
  if (auto logged = framework::init_log({.folder = *folders.log}); !logged) {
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
    framework::shutdown_log();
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

}  // namespace storloom::shell::gtk
