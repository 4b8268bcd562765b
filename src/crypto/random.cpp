/*
 * Fills buffers from getrandom, looping until the whole span is written; random_bytes sizes a
 * string first and has fill_random overwrite it.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace storloom::crypto {

std::expected<void, CommandError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // Requests above 256 bytes may come back short; ask again for the rest.
  while (done < out.size()) {
    // If 600 bytes are wanted and 256 arrive, the next call asks for 344 at offset 256.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call delivered nothing, so done stands and the same request is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(
          CommandError::internal("StorLoom could not draw random numbers. Restart StorLoom.",
                                 std::error_code(errno, std::generic_category()).message()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, CommandError> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  auto filled = fill_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  if (!filled) return std::unexpected(std::move(filled.error()));
  return bytes;
}

}  // namespace storloom::crypto
