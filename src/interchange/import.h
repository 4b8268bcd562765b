// Reading what the person picked to import: one file whole, or a Scrivener-style package (the
// top-level ".scrivx" file and the ".rtf" documents anywhere below "Files").
//
// Only regular files are read (a picked link is followed; links inside a package are skipped):
// a pipe would block the reader and a device could stream without end. A read stops one byte
// past its limit, so a file that grows while it is read is refused, not read on.
//
// Plain functions without state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "error/command_error.h"

namespace storloom::interchange {

struct ImportLimits {
  std::uint64_t file_bytes = 268435456;     // one file: 256 MiB
  std::uint64_t package_bytes = 536870912;  // a package in all: 512 MiB
  std::size_t package_files = 20000;
};

struct PackageFile {
  std::string path;  // relative to the package folder, "/" separators, the names' own case
  std::string bytes;
};

struct Package {
  std::string name;
  std::vector<PackageFile> files;  // sorted by path bytes
};

// "not-found": StorLoom could not read the file to import.
CommandError import_read_error();
// "invalid": the file (or package) is larger than an import reads.
CommandError import_too_large_error();

// The last component of a path as text (bytes that are not UTF-8 as U+FFFD); "" when none.
std::string file_name_text(const std::filesystem::path& path);

// The whole content of a regular file of at most `limit` bytes; a larger one (by its size, or
// by what a read finds) is the size refusal, anything else that cannot be read the read failure.
std::expected<std::string, CommandError> read_import_file(const std::filesystem::path& path,
                                                          std::uint64_t limit);

// Reads a package folder. Names that are not UTF-8 are left out (and logged).
std::expected<Package, CommandError> read_package(const std::filesystem::path& folder,
                                                  const ImportLimits& limits = {});

}  // namespace storloom::interchange
