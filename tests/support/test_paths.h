// Folders the tests read in place: the public test data, a test folder's own fixtures. The build
// hands their paths in relative to the test program (STORLOOM_TESTDATA_DIR and the like), so a
// test compiles to the same object in every clone of the repository and the compiler cache serves
// them all. Resolve them with beside_program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace storloom::testing {

// `relative` taken from the folder of the running program, whatever the working folder is.
std::filesystem::path beside_program(const char* relative);

// Why a test of the public test data cannot run: `folder`, below STORLOOM_TESTDATA_DIR, is
// missing, as in a clone with nothing beside it. Nothing when the folder is there. The tests that
// read the data skip with this text.
std::optional<std::string> missing_test_data(const std::filesystem::path& folder);

// The folder of the program's own test sources, tests/<module>, for the fixtures checked in there.
// The build defines it for each test program it makes from a folder.
std::filesystem::path test_source_dir();

}  // namespace storloom::testing
