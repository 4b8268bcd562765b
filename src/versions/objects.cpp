#include "versions/objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/file_ops.h"
#include "fs/flush_queue.h"
#include "fs/regular_file.h"
#include "text/ascii.h"
#include "versions/records.h"

namespace storloom::versions {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kChunk = 1 << 16;

using Take = std::function<std::error_code(std::string_view)>;

// Hands every chunk of the open file to `take`, from offset 0 to the end, read into `chunk`
// (kChunk bytes); the first failure of reading or of `take` ends it.
std::error_code stream_descriptor(int fd, std::vector<char>& chunk, const Take& take) {
  fs::FileOps& ops = fs::file_ops();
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

// The object file `relative` below the open objects folder, open, when it exists and hashes to
// `oid`; none when it is missing or damaged, any other failure to read it (a link among them)
// the error.
std::expected<std::optional<fs::RegularFile>, CommandError> open_intact(int objects,
                                                                        const stdfs::path& relative,
                                                                        std::string_view oid) {
  auto opened = fs::open_regular_beneath(objects, relative);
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

// The object files this process knows to be on the device: flushed by the batch that stored them
// or found them whole, once its make_durable succeeded. Never shrinks.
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

// The names in the folder `name` of the open folder `dir`; none when it does not exist.
std::expected<std::optional<std::set<std::string, std::less<>>>, CommandError> names_in(
    int dir, const std::string& name) {
  auto folder = fs::open_folder_beneath(dir, name, false);
  if (!folder) {
    if (folder.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(CommandError::from_io(folder.error()));
  }
  auto names = fs::names_in_folder(folder->get());
  if (!names) return std::unexpected(CommandError::from_io(names.error()));
  return std::set<std::string, std::less<>>(names->begin(), names->end());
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

struct ObjectBatch::State {
  // One shard folder as this batch knows it: listed once, when first needed.
  struct Shard {
    bool exists = false;
    // The names listed.
    std::set<std::string, std::less<>> listed;
    // The names this batch puts in place or found whole.
    std::set<std::string, std::less<>> taken;
    // Whether the folder is to be flushed by make_durable.
    bool touched = false;
  };
  // A new object, written to its temporary, which make_durable flushes and renames; both names
  // are relative to objects/.
  struct Written {
    stdfs::path temporary;
    stdfs::path object;
    // The temporary's device and inode, which the rename keeps.
    dev_t device;
    ino_t inode;
  };

  stdfs::path versions;
  stdfs::path objects;
  // objects/, made and held open beneath the project root (the folder `versions` is in) once the
  // batch first stores: every object and temporary is reached through it, never through a link.
  std::optional<fs::HeldFolder> held;
  // Whether this batch made objects/.
  bool made_objects = false;
  std::map<std::string, Shard, std::less<>> shards;
  std::vector<Written> written;
  // Objects found whole that this process does not know to be durable, relative to objects/.
  std::vector<stdfs::path> found;
  // The object files to be known durable once make_durable succeeds.
  std::vector<Identity> identities;
  // The buffer files are read into: one for the batch rather than one made (and zeroed) per file.
  std::vector<char> chunk = std::vector<char>(kChunk);

  ~State() { remove_temporaries(written); }

  void remove_temporaries(std::span<const Written> left) const {
    for (const Written& object : left) {
      (void)fs::file_ops().remove_at(held->fd(), object.temporary.native());
    }
  }

  std::expected<Shard*, CommandError> shard(std::string_view name) {
    auto known = shards.find(name);
    if (known != shards.end()) return &known->second;
    Shard& shard = shards[std::string(name)];
    // In a store this batch began, every shard is still to be made.
    if (made_objects) return &shard;
    auto names = names_in(held->fd(), std::string(name));
    if (!names) return std::unexpected(std::move(names.error()));
    if (*names) {
      shard.exists = true;
      shard.listed = std::move(**names);
    }
    return &shard;
  }

  // Copies what `feed` hands over into a temporary of objects/ while hashing it; the temporary is
  // kept for make_durable unless an intact object is there already.
  std::expected<std::string, CommandError> store_stream(
      const std::function<std::error_code(const Take&)>& feed) {
    fs::FileOps& ops = fs::file_ops();
    if (!held) {
      std::error_code unseen;
      const bool existed = stdfs::exists(stdfs::symlink_status(objects, unseen));
      auto folder = fs::HeldFolder::open(versions.parent_path(),
                                         objects.lexically_relative(versions.parent_path()));
      if (!folder) return std::unexpected(CommandError::from_io(folder.error()));
      held = std::move(*folder);
      made_objects = !existed;
    }
    const int dir = held->fd();

    auto temporary = fs::create_temporary_at(dir, "object");
    if (!temporary) return std::unexpected(CommandError::from_io(temporary.error()));
    std::optional<int> fd = temporary->fd;
    auto drop = [&]() {
      if (fd) (void)ops.close(*fd);
      (void)ops.remove_at(dir, temporary->path.native());
    };
    auto fail = [&](CommandError failure) -> std::expected<std::string, CommandError> {
      drop();
      return std::unexpected(std::move(failure));
    };

    crypto::Sha256 hash;
    if (std::error_code error = feed([&](std::string_view bytes) {
          hash.update(bytes);
          return fs::write_all(ops, *fd, bytes);
        })) {
      return fail(CommandError::from_io(error));
    }
    auto oid = finish(hash);
    if (!oid) return fail(std::move(oid.error()));
    if (auto valid = object_path(versions, *oid); !valid) return fail(std::move(valid.error()));
    const std::string shard_name = oid->substr(0, 2);
    const stdfs::path path = stdfs::path(shard_name) / oid->substr(2);
    auto in = shard(shard_name);
    if (!in) return fail(std::move(in.error()));
    Shard& shard = **in;
    const std::string_view name = std::string_view(*oid).substr(2);
    if (shard.taken.contains(name)) {
      drop();
      return std::move(*oid);
    }
    if (shard.listed.contains(name)) {
      auto intact = open_intact(dir, path, *oid);
      if (!intact) return fail(std::move(intact.error()));
      if (*intact) {
        drop();
        shard.taken.emplace(name);
        const Identity identity = identity_of((*intact)->status);
        if (!durable_objects().contains(identity)) {
          shard.touched = true;
          identities.push_back(identity);
          found.push_back(path);
        }
        return std::move(*oid);
      }
    }

    struct stat status {};
    // The rename keeps the file's inode and time: this is the object's identity once in place.
    if (::fstat(*fd, &status) != 0) return fail(CommandError::from_io(fs::last_error()));
    const std::error_code closed = ops.close(*std::exchange(fd, std::nullopt));
    if (closed) return fail(CommandError::from_io(closed));
    if (!shard.exists) {
      auto made = fs::open_folder_beneath(dir, shard_name, true);
      if (!made) return fail(CommandError::from_io(made.error()));
      shard.exists = true;
    }
    shard.taken.emplace(name);
    shard.touched = true;
    identities.push_back(identity_of(status));
    written.push_back({std::move(temporary->path), path, status.st_dev, status.st_ino});
    return std::move(*oid);
  }

  // After its rename: the object is where readers look for it, reached afresh beneath objects/
  // without following a link: the file renamed, or an intact copy that another writer of the same
  // object renamed in since. Otherwise (a shard moved away after it was opened took the file
  // along) CommandError::from_io: ENOENT for nothing there, ELOOP for a link or another file.
  static std::expected<void, CommandError> in_place(int dir, const Written& object) {
    auto found = fs::open_regular_beneath(dir, object.object);
    if (!found) return std::unexpected(CommandError::from_io(found.error()));
    if (found->status.st_dev == object.device && found->status.st_ino == object.inode) return {};
    const std::string oid =
        object.object.parent_path().native() + object.object.filename().native();
    auto intact = open_intact(dir, object.object, oid);
    if (!intact) return std::unexpected(std::move(intact.error()));
    if (*intact) return {};
    return std::unexpected(
        CommandError::from_io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }

  // Flushes (fdatasync) the data of the file `relative` below the open folder `dir`.
  static std::error_code flush_file(int dir, const stdfs::path& relative) {
    fs::FileOps& ops = fs::file_ops();
    auto opened = ops.open_beneath(dir, relative, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (!opened) return opened.error();
    const std::error_code error = fs::flush_data_all(ops, *opened);
    (void)ops.close(*opened);
    return error;
  }

  std::expected<void, CommandError> make_durable() {
    // Nothing was stored since the last one.
    if (!held) return {};
    const int dir = held->fd();
    const std::vector<Written> writes = std::exchange(written, {});
    const std::vector<stdfs::path> whole = std::exchange(found, {});
    const std::vector<Identity> known = std::exchange(identities, {});
    const std::map<std::string, Shard, std::less<>> touched = std::exchange(shards, {});
    // Stores after this one list their shards again.
    made_objects = false;

    // Issued together once everything is written: by then the data is on its way and the flushes
    // only wait for the device, together.
    fs::FlushQueue flushes;
    for (const Written& object : writes) {
      flushes.add([&object, dir] { return flush_file(dir, object.temporary); });
    }
    for (const stdfs::path& object : whole) {
      flushes.add([&object, dir] { return flush_file(dir, object); });
    }
    if (std::error_code error = flushes.finish()) {
      remove_temporaries(writes);
      return std::unexpected(CommandError::from_io(error));
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      // Into its shard through the shard's own descriptor, opened beneath objects/, so that a
      // link put in place of a shard is never followed; then checked to be where readers find it.
      auto shard = fs::open_folder_beneath(dir, writes[i].object.parent_path(), false);
      const std::error_code error =
          shard ? fs::file_ops().rename_at(dir, writes[i].temporary.native(), shard->get(),
                                           writes[i].object.filename().native())
                : shard.error();
      auto placed =
          error ? std::unexpected(CommandError::from_io(error)) : in_place(dir, writes[i]);
      if (!placed) {
        remove_temporaries(std::span(writes).subspan(i));
        return std::unexpected(std::move(placed.error()));
      }
    }

    std::vector<stdfs::path> folders;
    for (const auto& [name, shard] : touched) {
      if (shard.touched) folders.push_back(objects / name);
    }
    if (folders.empty()) return {};
    folders.push_back(objects);
    folders.push_back(versions);
    // Failures are ignored, as by fs::sync_folder.
    for (const stdfs::path& folder : folders) {
      flushes.add([&folder] {
        (void)fs::file_ops().flush_folder(folder);
        return std::error_code();
      });
    }
    (void)flushes.finish();
    for (const Identity& identity : known) durable_objects().insert(identity);
    return {};
  }
};

ObjectBatch::ObjectBatch(stdfs::path versions) : state_(std::make_unique<State>()) {
  state_->objects = versions / "objects";
  state_->versions = std::move(versions);
}

ObjectBatch::~ObjectBatch() = default;

std::expected<std::string, CommandError> ObjectBatch::store(std::string_view bytes) {
  return state_->store_stream([bytes](const Take& take) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      if (std::error_code error = take(bytes.substr(at, kChunk))) return error;
    }
    return std::error_code();
  });
}

std::expected<std::string, CommandError> ObjectBatch::store_file(const stdfs::path& file) {
  auto opened = fs::open_regular(file);
  if (!opened) return std::unexpected(CommandError::from_io(opened.error()));
  return state_->store_stream(
      [&](const Take& take) { return stream_descriptor(opened->fd.get(), state_->chunk, take); });
}

std::expected<void, CommandError> ObjectBatch::make_durable() { return state_->make_durable(); }

namespace {

// One store in a batch of its own, made durable.
template <typename Store>
std::expected<std::string, CommandError> store_one(const stdfs::path& versions, Store store) {
  ObjectBatch batch(versions);
  auto oid = store(batch);
  if (!oid) return oid;
  if (auto durable = batch.make_durable(); !durable) return std::unexpected(durable.error());
  return oid;
}

}  // namespace

std::expected<std::string, CommandError> store_object(const stdfs::path& versions,
                                                      std::string_view bytes) {
  return store_one(versions, [&](ObjectBatch& batch) { return batch.store(bytes); });
}

std::expected<std::string, CommandError> store_file(const stdfs::path& versions,
                                                    const stdfs::path& file) {
  return store_one(versions, [&](ObjectBatch& batch) { return batch.store_file(file); });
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
