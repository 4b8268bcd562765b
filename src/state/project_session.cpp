#include "state/project_session.h"

#include <utility>

namespace storloom::state {

ProjectSession::ProjectSession(std::filesystem::path root,
                               std::shared_ptr<index::ProjectIndex> index,
                               std::shared_ptr<durable::Store> store,
                               std::unique_ptr<watcher::FolderWatcher> watcher)
    : root_(std::move(root)),
      index_(std::move(index)),
      store_(std::move(store)),
      watcher_(std::move(watcher)) {}

ProjectSession::~ProjectSession() {
  if (index_) index_->mark_closing();
  watcher_.reset();
  if (index_thread_.joinable()) {
    // The last share can be let go on the index thread itself, which cannot join itself.
    if (index_thread_.get_id() == std::this_thread::get_id()) {
      index_thread_.detach();
    } else {
      index_thread_.join();
    }
  }
}

}  // namespace storloom::state
