// The open project as AppState holds it: its root, its index, the durable store's connection, the
// folder watcher and the index thread.
//
// Dropping a session closes it, in this order: the index's closing flag is raised (which ends at
// once a pause of the watcher or of the index thread between two attempts), the watcher is
// stopped (its debouncer's thread joined, then the platform watcher let go), then the index
// thread is joined (let go instead when the drop runs on that very thread), then the root and the
// shares of the index and of the store are let go; each connection closes when its last share
// goes, so a command still using one finishes first.
//
// A session is only reached under AppState's project lock; it is never dropped under that lock,
// since the drop joins a thread.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "durable/store.h"
#include "index/project_index.h"
#include "watcher/folder_watcher.h"

namespace storloom::state {

class ProjectSession {
 public:
  // `root` is canonical: the project folder as paths::open_root answers it.
  ProjectSession(std::filesystem::path root, std::shared_ptr<index::ProjectIndex> index,
                 std::shared_ptr<durable::Store> store = nullptr,
                 std::unique_ptr<watcher::FolderWatcher> watcher = nullptr);
  ~ProjectSession();
  ProjectSession(const ProjectSession&) = delete;
  ProjectSession& operator=(const ProjectSession&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<index::ProjectIndex>& index() const { return index_; }
  // The durable store's connection; null only for sessions made without one.
  const std::shared_ptr<durable::Store>& store() const { return store_; }

  // Hands the session the index thread's handle; the close joins it.
  void set_index_thread(std::thread thread) { index_thread_ = std::move(thread); }
  bool has_index_thread() const { return index_thread_.joinable(); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<index::ProjectIndex> index_;
  std::shared_ptr<durable::Store> store_;
  std::unique_ptr<watcher::FolderWatcher> watcher_;
  std::thread index_thread_;
};

}  // namespace storloom::state
