// The storloom program with a probe in its window, for the end-to-end tests: the same start,
// window and exit path, plus an exit hook that leaves a mark and a script in the real page that
// records the open-link events it hears, the links it takes and the environment its first command
// sees, and on request a sign-in waiting for its callback. What the page holds is written
// to STORLOOM_PROBE_DIR/page.json every 100 ms; the exit hook writes STORLOOM_PROBE_DIR/exit-hook.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/exit.h"
#include "shell/gtk/run.h"
#include "shell/single_instance.h"
#include "shell/start.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeScript = R"js((() => {
  if (window.__probe) return;
  const p = (window.__probe = { events: [], taken: [], ready: false, errors: [] });
  const s = window.__STORLOOM__;
  const environment = s.invoke("storloom_environment", {}).then((answer) => {
    if (answer && "ok" in answer) p.environment = answer.ok;
    else p.errors.push(JSON.stringify(answer));
  });
  const take = () =>
    s.invoke("storloom_take_open_links", {}).then((answer) => {
      if (answer && "ok" in answer) p.taken.push(...answer.ok);
      else p.errors.push(JSON.stringify(answer));
    });
  s.listen("storloom://open-link", (payload) => {
    p.events.push(payload);
    take();
  })
    .then(take)
    .then(() => environment)
    .then(() => { p.ready = true; })
    .catch((e) => p.errors.push(String(e)));
})();)js";

// With STORLOOM_PROBE_SIGNIN set, the page also starts a sign-in and records how its wait ends.
constexpr const char* kSignInScript = R"js((() => {
  const p = window.__probe;
  if (!p || p.signin !== undefined) return;
  const s = window.__STORLOOM__;
  p.signin = null;
  s.invoke("storloom_signin_listen", {})
    .then((answer) => {
      if (!answer || !("ok" in answer)) throw new Error(JSON.stringify(answer));
      const waiting = s.invoke("storloom_signin_wait", { expectedState: "s" });
      p.signinListening = true;
      return waiting;
    })
    .then((answer) => { p.signin = answer; })
    .catch((e) => p.errors.push(String(e)));
})();)js";

fs::path probe_dir() {
  const char* dir = std::getenv("STORLOOM_PROBE_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

void write_file(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

void on_report(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;
  gchar* text = jsc_value_to_string(value);
  write_file(probe_dir() / "page.json", text ? text : "null");
  g_free(text);
  g_object_unref(value);
}

gboolean report(gpointer view) {
  const char* script = "JSON.stringify(window.__probe || null)";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr,
                                      on_report, nullptr);
  return G_SOURCE_CONTINUE;
}

// Every web view's load: the probe goes into the main window's page once it has loaded.
gboolean on_any_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  if (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) != WEBKIT_LOAD_FINISHED) {
    return TRUE;
  }
  webkit_web_view_evaluate_javascript(view, kProbeScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  if (std::getenv("STORLOOM_PROBE_SIGNIN")) {
    webkit_web_view_evaluate_javascript(view, kSignInScript, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    g_timeout_add(100, report, view);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace storloom;
  shell::prepare_process();
  shell::LaunchPlan plan = shell::plan_launch(std::vector<std::string>(argv, argv + argc),
                                              shell::process_instance_place());
  if (plan.exit_status) return *plan.exit_status;
  // Initialised early only so that the web view's signal exists for the hook.
  if (!gtk_init_check(&argc, &argv)) return 1;
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                             on_any_load_changed, nullptr, nullptr);
  shell::process_exit_hooks().add("probe", [] { write_file(probe_dir() / "exit-hook", "ran"); });
  return shell::gtk::run(argc, argv, std::move(plan));
}
