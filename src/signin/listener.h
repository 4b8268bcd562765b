// SignInListener: the sign-in state.
//
// `socket` is the loopback listener opened by the last listen and not yet taken by a wait or
// closed by a cancel; it sits behind the listener lock. The slot is the hand-over point for a
// sign-in that returns through the application's callback scheme: listen sets `waiting`, the
// run-event handler stores a target only while it is set, a running wait takes it. The sign-in
// lock guards the slot. Both locks are held only to store, take or clear one field, never
// across network I/O; they are never poisoned (nothing that can throw runs under them).
// `attempt` counts sign-in starts and stops (listen and cancel add one); a running wait ends
// when it changes. `config` is read by each wait and set only before waits start (tests
// shorten it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/loopback.h"

namespace storloom::signin {

struct SignInSlot {
  bool waiting = false;
  std::optional<std::string> target;
};

struct SignInConfig {
  // How long a wait sleeps between looks at the listener, the attempt counter and the slot.
  std::chrono::milliseconds pass{50};
  // All the time one connection gets to send its request.
  std::chrono::milliseconds read_budget{5000};
};

class SignInListener {
 public:
  std::mutex listener_lock;
  std::optional<platform::LoopbackListener> socket;  // guarded by listener_lock

  std::mutex sign_in_lock;
  SignInSlot slot;  // guarded by sign_in_lock

  std::atomic<std::uint64_t> attempt{0};
  SignInConfig config;
};

}  // namespace storloom::signin
