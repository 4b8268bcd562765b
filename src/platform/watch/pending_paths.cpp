/*
 * Merges repeated file events per path in an arrival-ordered list, whose slots the path index must
 * match after both note() and take_settled().
 */
#include "platform/watch/pending_paths.h"

#include <utility>

namespace storloom::platform::watch {

void PendingPaths::note(const std::filesystem::path& path, bool folder_left,
                        Clock::time_point now) {
  // For a new path, the size before the push is the slot it is about to get.
  auto [it, inserted] = index_.try_emplace(path.native(), order_.size());
  if (inserted) {
    order_.push_back(Entry{PathEvent{path, folder_left}, now});
    return;
  }
  Entry& entry = order_[it->second];
  entry.last = now;
  entry.event.folder_left = entry.event.folder_left || folder_left;
}

std::vector<PathEvent> PendingPaths::take_settled(Clock::time_point now, Clock::duration quiet) {
  std::vector<PathEvent> settled;
  bool any = false;
  for (const Entry& entry : order_) any = any || now - entry.last >= quiet;
  if (!any) return settled;
  std::vector<Entry> busy;
  for (Entry& entry : order_) {
    if (now - entry.last >= quiet) {
      settled.push_back(std::move(entry.event));
    } else {
      busy.push_back(std::move(entry));
    }
  }
  order_ = std::move(busy);
  // Taking settled entries out shifts the rest: when b of a, b, c settles, c moves from slot 2 to
  // 1, and its old slot would mislead note().
  index_.clear();
  for (std::size_t i = 0; i < order_.size(); ++i) index_.emplace(order_[i].event.path.native(), i);
  return settled;
}

}  // namespace storloom::platform::watch
