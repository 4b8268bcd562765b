/*
 * Resolves paths against the running executable's folder, found through Linux's /proc, and turns
 * an absent data folder into a message.
 */
#include "support/test_paths.h"

#include <cstdio>
#include <cstdlib>

namespace storloom::testing {

std::filesystem::path beside_program(const char* relative) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "test paths: cannot find the running program: %s\n",
                 error.message().c_str());
    std::abort();
  }
  // Folds ".." by text alone: for program /b/tests/t, "../data" gives /b/data, whether or not it
  // exists.
  return (program.parent_path() / relative).lexically_normal();
}

std::optional<std::string> missing_test_data(const std::filesystem::path& folder) {
  std::error_code error;
  // With the error code, a failed lookup counts as missing instead of throwing.
  if (std::filesystem::is_directory(folder, error)) return std::nullopt;
  return "no public test data at " + folder.string() +
         ": it is read from STORLOOM_TESTDATA_DIR (cmake -DSTORLOOM_TESTDATA_DIR=FOLDER), by "
         "default ../shared/testdata beside the clone; put the data there to run this test";
}

}  // namespace storloom::testing
