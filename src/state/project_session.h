// The open project as AppState holds it: its root and its index. The project-opening work adds
// the durable store, the folder watcher and the index thread; dropping a session raises the
// index's closing flag and (then) stops and joins those threads.
//
// A session is only reached under AppState's project lock; it is never dropped under that lock.
#pragma once

#include <filesystem>
#include <memory>

#include "state/project_index.h"

namespace storloom::state {

class ProjectSession {
 public:
  // `root` is canonical: the folder that holds project.storloom.json.
  ProjectSession(std::filesystem::path root, std::shared_ptr<ProjectIndex> index);
  ~ProjectSession();
  ProjectSession(const ProjectSession&) = delete;
  ProjectSession& operator=(const ProjectSession&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<ProjectIndex>& index() const { return index_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<ProjectIndex> index_;
};

}  // namespace storloom::state
