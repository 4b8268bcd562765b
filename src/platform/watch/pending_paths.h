// The settling rule of the debouncer, without threads or clocks of its own: events are collected
// per path, and a path is settled once no event for it has come for the quiet time.
//
// Not thread-safe: the debouncer keeps it under its own lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/watch/file_events.h"

namespace storloom::platform::watch {

class PendingPaths {
 public:
  using Clock = std::chrono::steady_clock;

  // Records an event for `path` at `now`. A path already pending keeps its place in the order;
  // `folder_left` sticks until the path is handed over.
  void note(const std::filesystem::path& path, bool folder_left, Clock::time_point now);
  // Takes every path whose last event is at least `quiet` before `now`, in the order their first
  // events arrived. Paths still busy stay.
  std::vector<PathEvent> take_settled(Clock::time_point now, Clock::duration quiet);
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    PathEvent event;
    Clock::time_point last;
  };
  // First-arrival order; `index_` maps a path's text to its slot in it.
  std::vector<Entry> order_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace storloom::platform::watch
