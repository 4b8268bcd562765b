// The requests handed to the window and waiting for its answer.
//
// A connection thread registers its request under a fresh id ("generation-counter"), hands it to
// the window and waits on its own channel; storloom_agents_answer sends the window's answer
// through it; a stop or a failed start clears every channel, which wakes the waiting threads at
// once. A clear also waits for every hand-over under way to end, so once it answers no request
// of the generation it ended can still reach the window. The lock guards `waiting`, `active`,
// `generation` and `handing` and is held only for one lookup, insertion, removal or clear (and a
// clear's wait for the hand-overs), never while waiting for an answer or sending an event.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace storloom::agents {

// Carries one message from the answer command to one waiting thread: the window's text or no
// answer (nullopt), or the news that nothing will come (closed).
class AnswerChannel {
 public:
  enum class State { kEmpty, kSent, kClosed };

  // The first send or close wins; later ones are dropped.
  void send(std::optional<std::string> body);
  void close();
  // Waits until a message or a close, or the time is up (then kEmpty).
  State wait_for(std::chrono::milliseconds span);
  // What arrived, without waiting.
  State state();
  std::optional<std::string> take_body();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kEmpty;
  std::optional<std::string> body_;
};

class PendingRequests {
 public:
  struct HandOver {
    enum class Outcome {
      kInactive,  // not registered: the state is inactive or under another generation
      kUnsent,    // registered, but `send` failed; taken out again
      kSent,      // registered under `id` and handed to the window
    } outcome;
    std::string id;
  };

  // Starts a new generation: active, nothing waiting. Answers the generation's number.
  std::uint64_t begin_generation();
  // Inactive, every waiting channel closed and dropped; answers once no hand-over is under way.
  void clear();
  // Registers a channel under a fresh id of `generation` and hands the request to the window
  // with `send(id)` (false: it could not), a clear waiting meanwhile.
  HandOver hand_over(std::uint64_t generation, std::shared_ptr<AnswerChannel> channel,
                     const std::function<bool(const std::string& id)>& send);
  // Takes the channel under `id` out, if it is still waiting.
  std::shared_ptr<AnswerChannel> remove(const std::string& id);
  // Hands the window's answer to the request waiting under `id`; an id that is not waiting is
  // dropped silently.
  void answer(const std::string& id, std::optional<std::string> body);

  bool active();
  std::size_t waiting_count();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AnswerChannel>> waiting_;
  std::condition_variable handed_;
  int handing_ = 0;  // hand-overs under way
  bool active_ = false;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace storloom::agents
