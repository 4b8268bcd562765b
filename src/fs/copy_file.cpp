/*
 * Tries a clone, then copy_range, then read_write, and moves on only when an error means the
 * cheaper way is not supported. Other errors end the copy, except an interruption, which repeats
 * the step.
 */
#include "fs/copy_file.h"

#include <sys/types.h>

#include <vector>

#include "fs/file_ops.h"

namespace storloom::fs {
namespace {

constexpr std::size_t kChunk = 1 << 20;

bool range_not_supported(const std::error_code& error) {
  return error == std::errc::cross_device_link || error == std::errc::invalid_argument ||
         error == std::errc::operation_not_supported || error == std::errc::function_not_supported;
}

// Reads `from` at `done` onwards and writes it at `to`'s own offset (which is `done` too).
std::error_code read_write(FileOps& ops, int from, int to, off_t done) {
  // One heap buffer is reused by each round of the loop.
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto got = ops.read_at(from, chunk.data(), chunk.size(), done);
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      return got.error();
    }
    if (*got == 0) return {};
    if (auto error = write_all(ops, to, std::string_view(chunk.data(), *got))) return error;
    // Moves only after the whole chunk is written, so an interrupted read is repeated at the same
    // place.
    done += static_cast<off_t>(*got);
  }
}

}  // namespace

bool clone_not_supported(const std::error_code& error) {
  return error == std::errc::operation_not_supported || error == std::errc::invalid_argument ||
         error == std::errc::cross_device_link;
}

std::error_code copy_contents(int from, int to) {
  FileOps& ops = file_ops();
  std::error_code cloned = ops.clone(from, to);
  if (!cloned) return {};
  if (!clone_not_supported(cloned)) return cloned;
  // copy_range moves the descriptors' own offsets, but read_at needs an explicit one. If 1 MiB was
  // copied before support is denied, read_write must start at 1048576 to match `to`.
  off_t done = 0;
  for (;;) {
    auto copied = ops.copy_range(from, to, kChunk);
    if (!copied) {
      if (copied.error() == std::errc::interrupted) continue;
      if (range_not_supported(copied.error())) return read_write(ops, from, to, done);
      return copied.error();
    }
    if (*copied == 0) return {};
    done += static_cast<off_t>(*copied);
  }
}

}  // namespace storloom::fs
