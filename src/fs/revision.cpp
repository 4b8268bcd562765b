/*
 * Turns a file's status into the token that guarded writes compare, and builds the answers of such
 * a write: a conflict or a receipt. A lookup by path takes one stat and uses it both to refuse
 * non-regular files and to make the token, so size and time come from the same look. Nothing is
 * kept between calls.
 */
#include "fs/revision.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "fs/file_ops.h"
#include "fs/regular_file.h"

namespace storloom::fs {
namespace {

std::string decimal(unsigned __int128 value) {
  // Every size and every time before the year 2554 fits 64 bits, whose division is cheap.
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    // 64 bits need at most 20 digits, so to_chars always has room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(value));
    return std::string(buffer, end.ptr);
  }
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string revision_token(std::uint64_t size, const timespec& modified) {
  unsigned __int128 nanos = 0;
  // Tested before the casts, which would wrap a negative time to a huge figure. Size 10 at 1 s and
  // 500000000 ns gives "10:1500000000".
  if (modified.tv_sec >= 0 && modified.tv_nsec >= 0 && modified.tv_nsec < 1'000'000'000) {
    nanos = static_cast<unsigned __int128>(modified.tv_sec) * 1'000'000'000u +
            static_cast<unsigned __int128>(modified.tv_nsec);
  }
  std::string token = decimal(size);
  token += ':';
  token += decimal(nanos);
  return token;
}

std::string revision_of_status(const struct stat& status) {
  return revision_token(static_cast<std::uint64_t>(status.st_size), status.st_mtim);
}

// Unlike revision_of, this accepts a folder or a pipe; any stat failure, such as denied
// permission, answers false.
bool status_readable(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::expected<std::string, CommandError> revision_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(CommandError::from_io(last_error()));
  }
  if (std::error_code error = not_regular_error(status)) {
    return std::unexpected(CommandError::from_io(error));
  }
  return revision_of_status(status);
}

CommandError conflict(std::string_view expected, std::string_view actual) {
  return CommandError(ErrorKind::kConflict,
                      "This changed somewhere else while you were working on it, so StorLoom kept "
                      "both versions for you to compare.")
      .with_detail("expected", std::string(expected))
      .with_detail("actual", std::string(actual));
}

json::Value SaveReceipt::serialize() const {
  json::Value object = json::Value::object();
  object["revision"] = revision;
  object["savedAt"] = saved_at;
  // Set before the loop so that a receipt without units still carries an empty array.
  object["units"] = json::Value::array();
  for (const json::Value& unit : units) object["units"].push_back(unit);
  return object;
}

}  // namespace storloom::fs
