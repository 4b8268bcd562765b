#include "lib/run_events.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "json/json.h"
#include "lib/ascii.h"
#include "lib/exit.h"
#include "state/open_links.h"
#include "state/sign_in_listener.h"

namespace storloom::lib {
namespace {

constexpr std::string_view kAppLinkPrefix = "storloom:";

bool is_app_link(std::string_view url) {
  if (url.size() < kAppLinkPrefix.size()) return false;
  for (std::size_t i = 0; i < kAppLinkPrefix.size(); ++i) {
    if (ascii_lower(url[i]) != kAppLinkPrefix[i]) return false;
  }
  return true;
}

[[noreturn]] void missing_state(const char* name) {
  spdlog::critical("storloom: {} is not registered; start-up is broken", name);
  spdlog::default_logger()->flush();
  std::abort();
}

void deliver_urls(App& app, const std::vector<std::string>& urls) {
  auto listener = app.state<state::SignInListener>();
  if (!listener) missing_state("SignInListener");

  std::vector<const std::string*> kept;
  for (const std::string& url : urls) {
    auto path = sign_in_callback_path(url);
    if (!path) {
      kept.push_back(&url);
      continue;
    }
    // A callback never reaches the window, whether or not a sign-in waits for it.
    std::lock_guard lock(listener->sign_in_lock);
    if (listener->slot.waiting) listener->slot.target = std::move(*path);
  }
  if (kept.empty()) return;

  auto links = app.state<state::OpenLinks>();
  if (!links) missing_state("OpenLinks");
  for (const std::string* url : kept) {
    if (!is_app_link(*url)) continue;
    // A poisoned list loses the entry, but the window still hears the event.
    links->push(*url);
    // A failed send leaves the link in the list for the window to take.
    (void)emit_event(app, kOpenLinkEvent, json::Value(*url));
  }
}

}  // namespace

void on_run_event(App& app, const RunEvent& event) {
  if (const auto* opened = std::get_if<OpenedUrls>(&event)) {
    deliver_urls(app, opened->urls);
  } else if (std::holds_alternative<ExitRequested>(event)) {
    // The open project is not closed: its threads end with the process.
    process_exit_hooks().run();
  }
}

void exit_application(App& app, int status) {
  on_run_event(app, ExitRequested{});
  end_process(status);
}

}  // namespace storloom::lib
