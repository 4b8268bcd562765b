#include "versions/objects.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "text/ascii.h"
#include "versions/records.h"

namespace storloom::versions {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kChunk = 1 << 16;

using Take = std::function<std::error_code(std::string_view)>;

// Hands every chunk of the open file to `take`, from offset 0 to the end; the first failure of
// reading or of `take` ends it.
std::error_code stream_descriptor(int fd, const Take& take) {
  fs::FileOps& ops = fs::file_ops();
  std::vector<char> chunk(kChunk);
  off_t offset = 0;
  for (;;) {
    auto got = ops.read_at(fd, chunk.data(), chunk.size(), offset);
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      return got.error();
    }
    if (*got == 0) return {};
    if (std::error_code error = take(std::string_view(chunk.data(), *got))) return error;
    offset += static_cast<off_t>(*got);
  }
}

std::expected<std::string, CommandError> finish(crypto::Sha256& hash) {
  auto digest = hash.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  return crypto::to_hex(*digest);
}

// The object file at `path`, open, when it exists and hashes to `oid`; none when it is missing
// or damaged, any other failure to read it the error.
std::expected<std::optional<fs::RegularFile>, CommandError> open_intact(const stdfs::path& path,
                                                                        std::string_view oid) {
  auto opened = fs::open_regular(path);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(CommandError::from_io(opened.error()));
  }
  auto digest = crypto::sha256_descriptor_hex(opened->fd.get());
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != oid) return std::nullopt;
  return std::optional<fs::RegularFile>(std::move(*opened));
}

// One object file as this process met it: a file replaced under the same name (a damaged
// object rewritten) is another one.
struct Identity {
  dev_t device;
  ino_t inode;
  time_t seconds;
  long nanoseconds;
  auto operator<=>(const Identity&) const = default;
};

Identity identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// The object files this process knows to be on the device: flushed by their own store or found
// whole and flushed then. Never shrinks; one entry per object stored or found under kEach.
class DurableObjects {
 public:
  bool contains(const Identity& identity) {
    std::lock_guard lock(mutex_);
    return known_.contains(identity);
  }
  void insert(const Identity& identity) {
    std::lock_guard lock(mutex_);
    known_.insert(identity);
  }

 private:
  std::mutex mutex_;
  std::set<Identity> known_;
};

DurableObjects& durable_objects() {
  // Never destroyed: a store on another thread may still run while the process exits.
  static DurableObjects* const objects = new DurableObjects;
  return *objects;
}

// Puts an object found whole on the device before a kEach caller names it: a store that was to
// be made durable by a later sync_objects (a publish that failed or was killed before it) can
// have left it, and the folders on its way, in the page cache only. Once per object file per
// process.
std::expected<void, CommandError> make_found_object_durable(const stdfs::path& versions,
                                                            const stdfs::path& path,
                                                            const fs::RegularFile& found) {
  const Identity identity = identity_of(found.status);
  if (durable_objects().contains(identity)) return {};
  if (std::error_code error = fs::flush_all(fs::file_ops(), found.fd.get())) {
    return std::unexpected(CommandError::from_io(error));
  }
  fs::sync_folder(path.parent_path());
  fs::sync_folder(versions / "objects");
  fs::sync_folder(versions);
  durable_objects().insert(identity);
  return {};
}

// Makes `folder` with its missing parents; answers whether it was made.
std::expected<bool, CommandError> make_folder(const stdfs::path& folder) {
  std::error_code error;
  const bool made = stdfs::create_directories(folder, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  return made;
}

// Copies what `feed` hands over into a temporary of objects/ while hashing it, then keeps it
// under its oid unless an intact object is there already.
std::expected<std::string, CommandError> store_stream(
    const stdfs::path& versions, Durability durability,
    const std::function<std::error_code(const Take&)>& feed) {
  const bool each = durability == Durability::kEach;
  fs::FileOps& ops = fs::file_ops();
  const stdfs::path objects = versions / "objects";
  auto made_objects = make_folder(objects);
  if (!made_objects) return std::unexpected(std::move(made_objects.error()));
  if (*made_objects && each) fs::sync_folder(versions);

  auto temporary = fs::create_temporary(objects, "object");
  if (!temporary) return std::unexpected(CommandError::from_io(temporary.error()));
  const int fd = temporary->fd;
  auto drop = [&](CommandError failure) -> std::expected<std::string, CommandError> {
    (void)ops.close(fd);
    (void)ops.remove(temporary->path);
    return std::unexpected(std::move(failure));
  };

  crypto::Sha256 hash;
  if (std::error_code error = feed([&](std::string_view bytes) {
        hash.update(bytes);
        return fs::write_all(ops, fd, bytes);
      })) {
    return drop(CommandError::from_io(error));
  }
  auto oid = finish(hash);
  if (!oid) return drop(std::move(oid.error()));
  auto path = object_path(versions, *oid);
  if (!path) return drop(std::move(path.error()));
  auto intact = open_intact(*path, *oid);
  if (!intact) return drop(std::move(intact.error()));
  if (*intact) {
    (void)ops.close(fd);
    (void)ops.remove(temporary->path);
    if (each) {
      if (auto durable = make_found_object_durable(versions, *path, **intact); !durable) {
        return std::unexpected(std::move(durable.error()));
      }
    }
    return std::move(*oid);
  }

  std::optional<Identity> flushed;
  if (each) {
    if (std::error_code error = fs::flush_all(ops, fd)) return drop(CommandError::from_io(error));
    // The rename keeps the file's inode and time: this is the object's identity once in place.
    struct stat status {};
    if (::fstat(fd, &status) == 0) flushed = identity_of(status);
  }
  (void)ops.close(fd);
  auto made_shard = make_folder(path->parent_path());
  if (!made_shard) {
    (void)ops.remove(temporary->path);
    return std::unexpected(std::move(made_shard.error()));
  }
  if (std::error_code error = ops.rename(temporary->path, *path)) {
    (void)ops.remove(temporary->path);
    return std::unexpected(CommandError::from_io(error));
  }
  if (each) {
    fs::sync_folder(path->parent_path());
    if (*made_shard) fs::sync_folder(objects);
    if (flushed) durable_objects().insert(*flushed);
  }
  return std::move(*oid);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<stdfs::path, CommandError> object_path(const stdfs::path& versions,
                                                     std::string_view oid) {
  if (oid.size() < 3) return std::unexpected(unreadable_versions_error());
  for (char c : oid) {
    if (!is_hex_digit(c)) return std::unexpected(unreadable_versions_error());
  }
  return versions / "objects" / std::string(oid.substr(0, 2)) / std::string(oid.substr(2));
}

std::expected<std::string, CommandError> store_object(const stdfs::path& versions,
                                                      std::string_view bytes,
                                                      Durability durability) {
  return store_stream(versions, durability, [bytes](const Take& take) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      if (std::error_code error = take(bytes.substr(at, kChunk))) return error;
    }
    return std::error_code();
  });
}

std::expected<std::string, CommandError> store_file(const stdfs::path& versions,
                                                    const stdfs::path& file,
                                                    Durability durability) {
  auto opened = fs::open_regular(file);
  if (!opened) return std::unexpected(CommandError::from_io(opened.error()));
  return store_stream(versions, durability,
                      [&](const Take& take) { return stream_descriptor(opened->fd.get(), take); });
}

std::expected<void, CommandError> sync_objects(const stdfs::path& versions) {
  if (std::error_code error = fs::file_ops().flush_file_system(versions)) {
    return std::unexpected(CommandError::from_io(error));
  }
  return {};
}

std::expected<std::string, CommandError> read_object(const stdfs::path& versions,
                                                     std::string_view oid) {
  auto path = object_path(versions, oid);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = fs::read_regular(*path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(missing_object_error());
    }
    return std::unexpected(CommandError::from_io(bytes.error()));
  }
  auto digest = crypto::sha256_hex(*bytes);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!text::equals_ignoring_case(*digest, oid)) return std::unexpected(damaged_object_error());
  return std::move(*bytes);
}

}  // namespace storloom::versions
