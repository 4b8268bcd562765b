/*
 * Keeps the registered states and event sinks in two maps guarded by one mutex. Lookups hand out
 * shared pointers, so what a caller received stays alive after the lock is released.
 */
#include "framework/app.h"

#include <fmt/format.h>

#include <utility>

namespace storloom::framework {

App::App(AppFolders folders, std::shared_ptr<platform::Dialogs> dialogs)
    : folders_(std::move(folders)), dialogs_(std::move(dialogs)) {}

std::expected<void, std::string> App::manage_erased(std::type_index type,
                                                    std::shared_ptr<void> state,
                                                    std::string_view type_name) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched, so the first registration stays in force when a
  // second is refused.
  if (!states_.emplace(type, std::move(state)).second) {
    return std::unexpected(fmt::format("the managed state {} is already registered", type_name));
  }
  return {};
}

std::shared_ptr<void> App::find_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

App::SinkId App::add_event_sink(std::shared_ptr<platform::EventSink> sink) {
  std::lock_guard lock(mutex_);
  SinkId id = next_sink_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void App::remove_event_sink(SinkId id) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // sink's destructor runs with the mutex free.
  std::shared_ptr<platform::EventSink> removed;
  std::lock_guard lock(mutex_);
  auto it = sinks_.find(id);
  if (it == sinks_.end()) return;
  removed = std::move(it->second);
  sinks_.erase(it);
}

std::vector<std::shared_ptr<platform::EventSink>> App::event_sinks() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<platform::EventSink>> out;
  out.reserve(sinks_.size());
  // Sinks come out in the order they were added, as ids only grow.
  for (const auto& [id, sink] : sinks_) out.push_back(sink);
  return out;
}

}  // namespace storloom::framework
