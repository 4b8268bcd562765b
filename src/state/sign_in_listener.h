// SignInListener: the sign-in state. The slot is the hand-over point for a sign-in that returns
// through the application's callback scheme: the run-event handler stores a target only while
// `waiting` is set; the waiting command sets the flag and reads and clears the target. The
// sign-in lock guards the slot and is held only to store, take or clear one field; it is never
// poisoned (nothing that can throw runs under it). `attempt` counts sign-in starts and stops.
// The studio-link work adds the listening socket behind a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace storloom::state {

struct SignInSlot {
  bool waiting = false;
  std::optional<std::string> target;
};

class SignInListener {
 public:
  std::mutex sign_in_lock;
  SignInSlot slot;  // guarded by sign_in_lock
  std::atomic<std::uint64_t> attempt{0};
};

}  // namespace storloom::state
