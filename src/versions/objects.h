// The object store below versions/objects: one immutable file per content, named by its oid
// (the first two hexadecimal digits a folder, the shard, the other 62 the file).
//
// Storing streams the content into a temporary in objects/ while hashing it, so memory stays
// bounded whatever the file's size; the temporary is renamed to the path of the digest of
// exactly the bytes copied, or dropped when an intact object with that oid is there already (a
// damaged one is replaced). Whether it is there is learned from one listing of its shard per
// ObjectBatch, and an object found there is still read and checked before it is named.
//
// A journal or restore line may name an object only once it is whole on the device. Every store
// goes through an ObjectBatch, which makes that so before ObjectBatch::make_durable answers:
//   1. make_durable flushes (fdatasync) every new object's temporary, all at once once all are
//      written (fs::FlushQueue), and only then renames them, so an object under its name is
//      whole on the device however the process ends.
//   2. Each shard folder a batch renamed into is flushed once after its last rename, then
//      objects/ and versions/.
//   3. An object a batch finds whole is flushed too, with its shard, objects/ and versions/, the
//      first time this process finds it: a batch killed between its renames and its folders'
//      flushes, or an older program's store, can have left it or its name in the page cache only.
// A line is appended only after make_durable answered. An object cut short by a power cut all
// the same (a store from before these rules) is named by no line, reads as damaged, and is
// rewritten when its content is stored again. A temporary left by a crash ("." and
// ".storloom-tmp" around its name) is never read; fs::remove_stale_temporaries removes it later.
//
// objects/ is made and held open beneath the project root (the folder `versions` is in) without
// following a link, and every object, temporary and shard is reached through that descriptor: a
// link at versions, objects/, a shard or an object fails the store (ELOOP, as
// CommandError::from_io) and nothing is written where it leads. After its rename each new object
// is looked up again beneath objects/: a shard moved away meanwhile, with the object in it, fails
// make_durable. File calls go through fs::file_ops(), but for the shard listings (readdir) and an
// fstat. Writers of the same object never clash: each has its own temporary, and both renames put
// the same bytes in place.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::versions {

// versions/objects/<2>/<rest>; unreadable_versions_error for fewer than 3 characters or any
// that is no ASCII hexadecimal digit. The oid is used exactly as given.
std::expected<std::filesystem::path, CommandError> object_path(
    const std::filesystem::path& versions, std::string_view oid);

// Many contents stored for one line. One thread; make_durable's flushes run on threads of a
// FlushQueue. Destroyed before make_durable, it removes the temporaries it wrote and puts nothing
// in place.
class ObjectBatch {
 public:
  explicit ObjectBatch(std::filesystem::path versions);
  ~ObjectBatch();
  ObjectBatch(const ObjectBatch&) = delete;
  ObjectBatch& operator=(const ObjectBatch&) = delete;

  // Stores the bytes; answers their oid. The object is in place once make_durable answered.
  std::expected<std::string, CommandError> store(std::string_view bytes);
  // Stores the content of a regular file as it is read (opened with fs::open_regular); answers
  // the oid of the bytes read. A file that cannot be read is CommandError::from_io.
  std::expected<std::string, CommandError> store_file(const std::filesystem::path& file);
  // Every object stored since the last make_durable is under its name and whole on the device,
  // with the folders on its way (rules 1 to 3). The first failure to flush or rename one, or to
  // find it after its rename where readers look for it (ENOENT; ELOOP for a link, or a file that
  // is neither it nor an intact copy), is CommandError::from_io; the temporaries not renamed are
  // removed, and no line may name the batch's objects.
  std::expected<void, CommandError> make_durable();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One object stored and made durable (an ObjectBatch of one).
std::expected<std::string, CommandError> store_object(const std::filesystem::path& versions,
                                                      std::string_view bytes);
std::expected<std::string, CommandError> store_file(const std::filesystem::path& versions,
                                                    const std::filesystem::path& file);

// The object's bytes: missing_object_error when it does not exist, damaged_object_error when
// they no longer hash to the oid (compared ignoring ASCII case).
std::expected<std::string, CommandError> read_object(const std::filesystem::path& versions,
                                                     std::string_view oid);

}  // namespace storloom::versions
