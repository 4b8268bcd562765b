// Folders the tests read in place: the public test data, a test folder's own fixtures. The build
// hands their paths in relative to the test program (STORLOOM_TESTDATA_DIR and the like), so a
// test compiles to the same object in every clone of the repository and the compiler cache serves
// them all. Resolve them with beside_program.
#pragma once

#include <filesystem>

namespace storloom::testing {

// `relative` taken from the folder of the running program, whatever the working folder is.
std::filesystem::path beside_program(const char* relative);

// The folder of the program's own test sources, tests/<module>, for the fixtures checked in there.
// The build defines it for each test program it makes from a folder.
std::filesystem::path test_source_dir();

}  // namespace storloom::testing
