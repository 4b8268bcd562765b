#include "support/test_paths.h"

#include <cstdlib>
#include <cstdio>

namespace storloom::testing {

std::filesystem::path beside_program(const char* relative) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "test paths: cannot find the running program: %s\n",
                 error.message().c_str());
    std::abort();
  }
  return (program.parent_path() / relative).lexically_normal();
}

}  // namespace storloom::testing
