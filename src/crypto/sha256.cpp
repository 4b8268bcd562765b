/*
 * Computes SHA-256 digests through OpenSSL and spells them in hexadecimal. The constructor and
 * update only record a failure in the Context; finish reports it and uses the Context up. The
 * one-call helpers all end in finish_hex: text is fed in one piece, a descriptor in chunks, and a
 * path is opened and then hashed as a descriptor.
 */
#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <vector>

#include "fs/file_ops.h"
#include "fs/regular_file.h"

namespace storloom::crypto {
namespace {

constexpr std::size_t kFileChunk = 1 << 16;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the digest library failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  // Drops whatever else is queued on this thread, so a later failure does not report an old cause.
  ERR_clear_error();
  return text;
}

CommandError digest_failure(std::string_view cause) {
  return CommandError::internal("StorLoom could not compute a checksum. Restart StorLoom.", cause);
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  bool failed = false;
  std::string failure;

  void fail() {
    // Only the first cause is kept, since reading it empties the queue and a second read would
    // lose it.
    if (!failed) failure = openssl_error_text();
    failed = true;
  }
  // EVP_MD_CTX_free accepts null, so a failed allocation needs no check here.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    context_->fail();
  }
}

// Defaulted here and not in the class, because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // After finish or a move there is no Context; the bytes are dropped, and the next finish reports
  // the failure.
  if (!context_ || context_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) context_->fail();
}

std::expected<Sha256Digest, CommandError> Sha256::finish() {
  if (!context_) return std::unexpected(digest_failure("the hash was already finished"));
  // Moving the Context out ends the hash even if finishing fails, and frees it on every return
  // path.
  std::unique_ptr<Context> context = std::move(context_);
  if (context->failed) return std::unexpected(digest_failure(context->failure));
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context->md, digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(digest_failure(openssl_error_text()));
  }
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // The high half comes first: 0xAF gives a, then f.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

namespace {

std::expected<std::string, CommandError> finish_hex(Sha256& hash) {
  auto digest = hash.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  return to_hex(*digest);
}

}  // namespace

std::expected<std::string, CommandError> sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return finish_hex(hash);
}

std::expected<std::string, CommandError> sha256_descriptor_hex(int fd) {
  fs::FileOps& ops = fs::file_ops();
  Sha256 hash;
  std::vector<char> chunk(kFileChunk);
  off_t offset = 0;
  for (;;) {
    auto got = ops.read_at(fd, chunk.data(), chunk.size(), offset);
    if (!got) {
      // The offset has not moved, so the same range is read again.
      if (got.error() == std::errc::interrupted) continue;
      return std::unexpected(CommandError::from_io(got.error()));
    }
    // Zero bytes mean the end of the file; an empty file thus gets the digest of empty input.
    if (*got == 0) break;
    hash.update(std::string_view(chunk.data(), *got));
    offset += static_cast<off_t>(*got);
  }
  return finish_hex(hash);
}

std::expected<std::string, CommandError> sha256_file_hex(const std::filesystem::path& file) {
  auto opened = fs::open_regular(file);
  if (!opened) return std::unexpected(CommandError::from_io(opened.error()));
  return sha256_descriptor_hex(opened->fd.get());
}

}  // namespace storloom::crypto
