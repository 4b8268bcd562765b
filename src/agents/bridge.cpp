/*
 * Checks an agent's key against the stored digests of one project, and carries a request body to
 * the window and its answer back. The key check reads the settings afresh on each call and works
 * under the store's lock, so a changed key or switch counts from the next request. Forwarding
 * registers a channel with the pending requests, sends the event, then sleeps on that channel
 * until it is answered, closed or out of time. The two steps share no state, so the caller must
 * authorize before it forwards.
 */
#include "agents/bridge.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#include "crypto/sha256.h"
#include "framework/app.h"
#include "fs/clock.h"
#include "json/json.h"

namespace storloom::agents {
namespace {

// The last use reaches the file at most this often per key; the map has it at once.
constexpr std::int64_t kWriteBackMillis = 60000;

// The sizes must match first, because CRYPTO_memcmp reads the same length from both sides; its
// time does not depend on where they differ.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool emit_agents_request(framework::App& app, const std::string& id, const std::string& body) {
  return framework::emit_event(app, "storloom://agents-request",
                               json::Value{{"id", id}, {"body", body}})
      .has_value();
}

EventSender window_sender(const std::shared_ptr<framework::App>& app) {
  return
      [weak = std::weak_ptr<framework::App>(app)](const std::string& id, const std::string& body) {
        // The locked pointer keeps the App alive for the whole call, while the weak capture lets
        // it go between calls.
        auto app = weak.lock();
        return app && emit_agents_request(*app, id, body);
      };
}

AgentBridge::AgentBridge(std::string project, std::shared_ptr<AgentStore> store,
                         std::shared_ptr<PendingRequests> pending, std::uint64_t generation,
                         std::chrono::milliseconds answer_wait, EventSender sender)
    : project_(std::move(project)),
      store_(std::move(store)),
      pending_(std::move(pending)),
      generation_(generation),
      answer_wait_(answer_wait),
      sender_(std::move(sender)) {}

AgentBridge::KeyCheck AgentBridge::authorize(std::string_view key) {
  const std::int64_t now = fs::now_millis();
  auto digest = crypto::sha256_hex(key);
  if (!digest) return KeyCheck::kUnknown;

  // Held from the read to the write below, so two connections cannot each read the settings and
  // then overwrite the other's change.
  std::lock_guard lock(store_->lock);
  auto stored = store::read_settings(*store_);
  if (!stored) {
    spdlog::warn("storloom: the AI agents' keys could not be read: {}", stored.error().to_text());
    return KeyCheck::kUnknown;
  }
  auto project = stored->projects.find(project_);
  if (project == stored->projects.end()) return KeyCheck::kUnknown;
  StoredKey* match = nullptr;
  // Every key is compared, so the time taken does not tell which one came close.
  for (StoredKey& candidate : project->second.keys) {
    if (same_digest(candidate.sha256, *digest) && match == nullptr) match = &candidate;
  }
  if (match == nullptr) return KeyCheck::kUnknown;
  // Tested only after a key has matched, so a caller without a valid key gets kUnknown and does
  // not learn that the project is switched off.
  if (!project->second.enabled) return KeyCheck::kSwitchedOff;
  {
    std::lock_guard last_use(store_->last_use_lock);
    store_->last_use[match->id] = now;
  }
  // With a stored use at 100000, a use at 159999 leaves the file alone and one at 160000 writes
  // it. A failed write is only logged, and the key is still accepted.
  if (!match->last_used_at || now - *match->last_used_at >= kWriteBackMillis) {
    match->last_used_at = now;
    if (auto written = store::write_settings(*store_, *stored); !written) {
      spdlog::warn("storloom: could not write an AI agent key's last use: {}",
                   written.error().to_text());
    }
  }
  return KeyCheck::kAccepted;
}

AgentBridge::Forwarded AgentBridge::forward(const std::string& body) {
  using Kind = Forwarded::Kind;
  using Outcome = PendingRequests::HandOver::Outcome;
  auto channel = std::make_shared<AnswerChannel>();
  // A stop waits for the hand-over, so a request it ends never reaches the window after it.
  auto handed = pending_->hand_over(
      generation_, channel, [&](const std::string& id) { return sender_ && sender_(id, body); });
  if (handed.outcome == Outcome::kInactive) return {Kind::kNoProject, {}};
  // An empty sender_ makes the lambda return false, just like a window that could not be reached.
  if (handed.outcome == Outcome::kUnsent) return {Kind::kUnreachable, {}};
  AnswerChannel::State state = channel->wait_for(answer_wait_);
  if (state == AnswerChannel::State::kEmpty) {
    pending_->remove(handed.id);
    // An answer that came in between the wait's end and the removal still counts.
    state = channel->state();
    if (state == AnswerChannel::State::kEmpty) return {Kind::kTimedOut, {}};
  }
  if (state == AnswerChannel::State::kClosed) return {Kind::kNoProject, {}};
  // A missing body and an empty one differ: no value means the window gave no answer text, while
  // an empty string is still passed on as an answer.
  std::optional<std::string> answer = channel->take_body();
  if (!answer) return {Kind::kNoAnswer, {}};
  return {Kind::kAnswer, std::move(*answer)};
}

}  // namespace storloom::agents
