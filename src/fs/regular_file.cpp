#include "fs/regular_file.h"

#include <utility>

#include "fs/file_ops.h"

namespace storloom::fs {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() { return std::exchange(fd_, -1); }

void Descriptor::reset() {
  if (fd_ >= 0) (void)file_ops().close(std::exchange(fd_, -1));
}

bool is_not_regular(const std::error_code& error) {
  return error == std::errc::is_a_directory || error == std::errc::not_supported;
}

std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path) {
  auto opened = file_ops().open_read(path);
  if (!opened) return std::unexpected(opened.error());
  RegularFile file{Descriptor(*opened), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(last_error());
  if (S_ISDIR(file.status.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(file.status.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  return file;
}

}  // namespace storloom::fs
