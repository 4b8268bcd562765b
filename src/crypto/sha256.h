// SHA-256 on OpenSSL's EVP interface: fed in pieces, so a file of any size is hashed in bounded
// memory. Digests travel as 64 lowercase hexadecimal digits (the oid of a file's bytes).
//
// A Sha256 belongs to one thread at a time. A failure of the library is kept until finish(),
// so callers check once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far. Ends the hash: later calls answer a failure.
  std::expected<Sha256Digest, CommandError> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Lowercase hexadecimal of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

std::expected<std::string, CommandError> sha256_hex(std::string_view bytes);
// The digest of a file's bytes, opened with fs::open_regular and read in chunks;
// CommandError::from_io when it cannot be read or is not a regular file.
std::expected<std::string, CommandError> sha256_file_hex(const std::filesystem::path& file);
// The digest of the bytes of a descriptor already open (from fs::open_regular), from offset 0 to
// the end, read in chunks through fs::file_ops(); the descriptor's own offset is left alone.
std::expected<std::string, CommandError> sha256_descriptor_hex(int fd);

}  // namespace storloom::crypto
