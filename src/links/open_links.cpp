/*
 * Keeps opened links under a lock that can be poisoned; then push and take_all leave the list
 * untouched.
 */
#include "links/open_links.h"

#include <utility>

namespace storloom::links {

bool OpenLinks::push(std::string link) {
  auto list = links.lock();
  if (!list) return false;
  (*list)->push_back(std::move(link));
  return true;
}

std::vector<std::string> OpenLinks::take_all() {
  auto list = links.lock();
  if (!list) return {};
  return std::exchange(**list, {});
}

}  // namespace storloom::links
