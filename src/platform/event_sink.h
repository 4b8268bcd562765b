// Where named events go: the window (its implementation posts to the main loop) and listeners
// inside the core.
//
// Contract for every implementation: `emit` may be called from any thread, concurrently; it
// never blocks on the main loop (a thread that emits while the main thread joins it must not
// deadlock) and never throws.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace storloom::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the compact JSON text of the payload.
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
};

// Keeps every event it is given, in arrival order. Thread-safe.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  void emit(std::string_view name, std::string_view payload_json) override;
  std::vector<Event> events() const;
  // Takes every event recorded so far, leaving none behind.
  std::vector<Event> take();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace storloom::platform
