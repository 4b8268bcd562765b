#include "shell/run_events.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "json/json.h"
#include "links/open_links.h"
#include "shell/exit.h"
#include "signin/listener.h"
#include "text/ascii.h"

namespace storloom::shell {
namespace {

constexpr std::string_view kAppLinkPrefix = "storloom:";

bool is_app_link(std::string_view url) {
  if (url.size() < kAppLinkPrefix.size()) return false;
  for (std::size_t i = 0; i < kAppLinkPrefix.size(); ++i) {
    if (text::ascii_lower(url[i]) != kAppLinkPrefix[i]) return false;
  }
  return true;
}

[[noreturn]] void missing_state(const char* name) {
  spdlog::critical("storloom: {} is not registered; start-up is broken", name);
  spdlog::default_logger()->flush();
  std::abort();
}

void deliver_urls(framework::App& app, const std::vector<std::string>& urls) {
  auto listener = app.state<signin::SignInListener>();
  if (!listener) missing_state("SignInListener");

  std::vector<const std::string*> kept;
  for (const std::string& url : urls) {
    auto path = links::sign_in_callback_path(url);
    if (!path) {
      kept.push_back(&url);
      continue;
    }
    // A callback never reaches the window, whether or not a sign-in waits for it.
    std::lock_guard lock(listener->sign_in_lock);
    if (listener->slot.waiting) listener->slot.target = std::move(*path);
  }
  if (kept.empty()) return;

  auto links = app.state<links::OpenLinks>();
  if (!links) missing_state("OpenLinks");
  for (const std::string* url : kept) {
    if (!is_app_link(*url)) continue;
    // A poisoned list loses the entry, but the window still hears the event.
    links->push(*url);
    // A failed send leaves the link in the list for the window to take.
    (void)framework::emit_event(app, kOpenLinkEvent, json::Value(*url));
  }
}

}  // namespace

void on_run_event(framework::App& app, const RunEvent& event) {
  if (const auto* opened = std::get_if<OpenedUrls>(&event)) {
    deliver_urls(app, opened->urls);
  } else if (std::holds_alternative<ExitRequested>(event)) {
    // The open project is not closed: its threads end with the process.
    process_exit_hooks().run();
  }
}

void exit_application(framework::App& app, int status) {
  on_run_event(app, ExitRequested{});
  end_process(status);
}

}  // namespace storloom::shell
