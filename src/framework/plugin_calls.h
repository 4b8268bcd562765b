// The framework plug-in calls the window makes ("plugin:event|listen", "plugin:log|log", ...):
// the ones its pages use are served; the other admitted ones answer that they are not available
// here. GTK-free: the window side is reached through WindowHost.
//
// serve_plugin_call runs on the main thread (the bridge calls it there). EventListeners is
// thread-safe: the window's event sink asks it from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "json/json.h"

namespace storloom::framework {

// What the plug-in calls need of the window that made them.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  // Hands an address that passed the opener's rule to the system's handler.
  virtual void open_external(const std::string& address) = 0;
};

// The events a page listens to, by listener id.
class EventListeners {
 public:
  std::uint64_t add(std::string event);
  void remove(std::uint64_t id);
  bool listens_to(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> events_;
  std::uint64_t next_ = 1;
};

// The opener's rule: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
bool opener_allows(std::string_view address);

struct PluginCallContext {
  const Context& context;
  App& app;
  WindowHost& window;
  EventListeners& listeners;
};

// Answers one admitted plug-in call: the value's compact JSON text, or the rejection value.
Response serve_plugin_call(std::string_view command, const json::Value& args,
                           PluginCallContext& call);

// "Command {name} is not available in StorLoom on this computer".
std::string not_available_text(std::string_view command);

}  // namespace storloom::framework
