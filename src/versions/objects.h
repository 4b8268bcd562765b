// The object store below versions/objects: one immutable file per content, named by its oid
// (the first two hexadecimal digits a folder, the other 62 the file).
//
// Storing streams the content into a temporary in objects/ while hashing it, so memory stays
// bounded whatever the file's size; the temporary is renamed to the path of the digest of
// exactly the bytes copied, or dropped when an intact object with that oid is there already (a
// damaged one is replaced). A journal line may name an object only once it is whole on the
// device: either each store flushes its object before the rename and the folder after it
// (Durability::kEach), or a caller storing many defers that (kLater) and makes them all durable
// with one sync_objects before the line is appended. An object a kEach store finds whole is
// flushed too, with the folders on its way, the first time this process finds it: a kLater
// store whose sync_objects never came (a failed or killed publish) can have left it in the page
// cache only. An object cut short by a power cut is then named by no line, reads as damaged,
// and is rewritten when its content is stored again. A temporary left by a crash ("." and
// ".storloom-tmp" around its name) is never read; fs::remove_stale_temporaries removes it later.
//
// Every file call goes through fs::file_ops(). Writers of the same object never clash: each
// has its own temporary, and both renames put the same bytes in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::versions {

// versions/objects/<2>/<rest>; unreadable_versions_error for fewer than 3 characters or any
// that is no ASCII hexadecimal digit. The oid is used exactly as given.
std::expected<std::filesystem::path, CommandError> object_path(
    const std::filesystem::path& versions, std::string_view oid);

enum class Durability { kEach, kLater };

// Stores the bytes; answers their oid.
std::expected<std::string, CommandError> store_object(const std::filesystem::path& versions,
                                                      std::string_view bytes,
                                                      Durability durability = Durability::kEach);
// Stores the content of a regular file as it is read (opened with fs::open_regular); answers
// the oid of the bytes read. A file that cannot be read is CommandError::from_io.
std::expected<std::string, CommandError> store_file(const std::filesystem::path& versions,
                                                    const std::filesystem::path& file,
                                                    Durability durability = Durability::kEach);
// Makes every object stored with Durability::kLater durable: one syncfs(2) of the store's file
// system. CommandError::from_io when it fails.
std::expected<void, CommandError> sync_objects(const std::filesystem::path& versions);

// The object's bytes: missing_object_error when it does not exist, damaged_object_error when
// they no longer hash to the oid (compared ignoring ASCII case).
std::expected<std::string, CommandError> read_object(const std::filesystem::path& versions,
                                                     std::string_view oid);

}  // namespace storloom::versions
