// The completion signal of an open: a one-to-one channel whose only sending side belongs to the
// work that brings the new index up to date. The receiver wakes when the sender is let go,
// whatever the outcome (the pass ended, stopped at the closing flag, or its thread died).
//
// Thread-safe: the two sides may live on different threads; waiting never holds a lock of
// anybody else's.
#pragma once

#include <memory>
#include <utility>

namespace storloom::state {

struct IndexPassChannel;

class IndexPassSender {
 public:
  explicit IndexPassSender(std::shared_ptr<IndexPassChannel> channel)
      : channel_(std::move(channel)) {}
  IndexPassSender(IndexPassSender&&) noexcept = default;
  IndexPassSender& operator=(IndexPassSender&& other) noexcept;
  IndexPassSender(const IndexPassSender&) = delete;
  IndexPassSender& operator=(const IndexPassSender&) = delete;
  // Letting go of the sender is the signal.
  ~IndexPassSender();

 private:
  void release();
  std::shared_ptr<IndexPassChannel> channel_;
};

class IndexPassSignal {
 public:
  explicit IndexPassSignal(std::shared_ptr<IndexPassChannel> channel)
      : channel_(std::move(channel)) {}
  // Blocks until the sending side is gone, with no time limit.
  void wait() const;
  bool done() const;

 private:
  std::shared_ptr<IndexPassChannel> channel_;
};

std::pair<IndexPassSender, IndexPassSignal> make_index_pass_channel();

}  // namespace storloom::state
