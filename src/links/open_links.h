// OpenLinks: the storloom: links the application was opened with that the window has not
// collected yet. Appended to by the run-event handler, emptied by storloom_take_open_links; the
// lock is held only to append one text or take the whole list.
#pragma once

#include <string>
#include <vector>

#include "error/poisonable_mutex.h"

namespace storloom::links {

class OpenLinks {
 public:
  PoisonableMutex<std::vector<std::string>> links;

  // Appends a link; false when the lock is poisoned (the link is dropped).
  bool push(std::string link);
  // Takes every link, oldest first; a poisoned lock gives none and leaves the list alone.
  std::vector<std::string> take_all();
};

}  // namespace storloom::links
