#include "studio/guards.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/sha256.h"
#include "fs/regular_file.h"

namespace storloom::studio {
namespace {

constexpr std::size_t kOidLength = 64;
constexpr std::size_t kHashChunk = 1 << 16;

std::expected<std::string, CommandError> hash_descriptor(int fd) {
  crypto::Sha256 hash;
  std::vector<char> chunk(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          CommandError::from_io(std::error_code(errno, std::generic_category())));
    }
    if (n == 0) break;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hash.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  return crypto::to_hex(*digest);
}

}  // namespace

bool is_oid(std::string_view text) {
  return text.size() == kOidLength && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::expected<void, CommandError> check_oid(std::string_view path,
                                            std::optional<std::string_view> oid) {
  if (!oid || is_oid(*oid)) return {};
  json::Value issue{{"message", "not a SHA-256 in lowercase hex"}, {"path", std::string(path)}};
  return std::unexpected(CommandError(ErrorKind::kInvalid, kUntrackedFile)
                             .with_detail("issues", json::Value::array({std::move(issue)})));
}

std::expected<bool, CommandError> still_matches(const std::filesystem::path& file,
                                                const Guard& guard) {
  if (std::holds_alternative<LeftOut>(guard)) return true;
  auto opened = fs::open_regular(file);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) {
      return std::holds_alternative<std::nullptr_t>(guard);
    }
    return std::unexpected(CommandError::from_io(opened.error()));
  }
  const auto* oid = std::get_if<std::string>(&guard);
  if (oid == nullptr) return false;
  auto current = hash_descriptor(opened->fd.get());
  if (!current) return std::unexpected(std::move(current.error()));
  return *current == *oid;
}

}  // namespace storloom::studio
