#include "index/project_index.h"

namespace storloom::index {

std::expected<ProjectIndex::Guard, CommandError> ProjectIndex::lock() {
  auto guard = database_.lock();
  if (!guard) return std::unexpected(CommandError(ErrorKind::kInternal, kIndexPoisoned));
  return std::move(*guard);
}

}  // namespace storloom::index
