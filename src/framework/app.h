// The application handle every command receives: the managed states, the event sinks, the
// dialogs, the shared task pool and the per-user folders.
//
// Thread-safe. Managed states are registered at start-up, once per type, and live as long as
// the App; a second registration of a type is refused, and start-up treats that as fatal. Sinks
// may be added and removed at any time; `emit_event` walks a copy of the list, so a sink is
// never called with the App's lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "framework/folders.h"
#include "json/json.h"
#include "platform/dialogs.h"
#include "platform/event_sink.h"
#include "platform/task_pool.h"

namespace storloom::framework {

class App {
 public:
  App(AppFolders folders, std::shared_ptr<platform::Dialogs> dialogs);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers a managed state. A type registered before is refused with a text that names it.
  template <class T>
  std::expected<void, std::string> manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state), typeid(T).name());
  }
  // The registered state of that type, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }

  using SinkId = std::uint64_t;
  SinkId add_event_sink(std::shared_ptr<platform::EventSink> sink);
  void remove_event_sink(SinkId id);
  std::vector<std::shared_ptr<platform::EventSink>> event_sinks() const;

  platform::Dialogs& dialogs() { return *dialogs_; }
  platform::TaskPool& pool() { return pool_; }
  const AppFolders& folders() const { return folders_; }

 private:
  std::expected<void, std::string> manage_erased(std::type_index type, std::shared_ptr<void> state,
                                                 std::string_view type_name);
  std::shared_ptr<void> find_erased(std::type_index type) const;

  const AppFolders folders_;
  const std::shared_ptr<platform::Dialogs> dialogs_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::map<SinkId, std::shared_ptr<platform::EventSink>> sinks_;
  SinkId next_sink_ = 1;
  // Last member: destroyed first, so tasks still running finish while the rest is alive.
  platform::TaskPool pool_;
};

// Sends a named event: checks the name (letters and digits in the Unicode sense, '-', '/', ':',
// '_'), writes the payload as compact JSON text and hands it to every sink. Any thread.
// Refusals are the texts the window's framework gives: "only alphanumeric, '-', '/', ':', '_'
// permitted for event names: {name}".
std::expected<void, std::string> emit_event(App& app, std::string_view name, json::Value payload);
// The same for a payload already written as JSON text.
std::expected<void, std::string> emit_event_text(App& app, std::string_view name,
                                                 std::string_view payload_json);
bool is_valid_event_name(std::string_view name);

}  // namespace storloom::framework
