#include "state/project_session.h"

#include <utility>

namespace storloom::state {

ProjectSession::ProjectSession(std::filesystem::path root, std::shared_ptr<ProjectIndex> index)
    : root_(std::move(root)), index_(std::move(index)) {}

ProjectSession::~ProjectSession() {
  if (index_) index_->mark_closing();
}

}  // namespace storloom::state
