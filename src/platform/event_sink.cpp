/*
 * Keeps emitted events in one vector: emit copies both views into it, so the caller's text need
 * not outlive the call, and every access holds the same mutex.
 */
#include "platform/event_sink.h"

#include <utility>

namespace storloom::platform {

void RecordingEventSink::emit(std::string_view name, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(name), std::string(payload_json)});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::take() {
  std::lock_guard lock(mutex_);
  // Swaps in an empty vector under the lock, so a concurrent event lands in this batch or the
  // next, never in both.
  return std::exchange(events_, {});
}

}  // namespace storloom::platform
