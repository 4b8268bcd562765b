// The guards of studio writes: the `ifOid` a write, removal or take carries, and the oid form.
//
// An `ifOid` is left out (always go ahead), null (only when no file is there) or an oid (only when
// the file's current bytes hash to exactly that oid). An oid is 64 of "0"-"9", "a"-"f".
//
// Plain functions; any thread. The caller holds the open project's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::studio {

inline constexpr const char* kUntrackedFile =
    "StorLoom could not keep track of one of those files, so nothing was changed.";

// The guard as the command read it: left out, null, or an oid text.
struct LeftOut {};
using Guard = std::variant<LeftOut, std::nullptr_t, std::string>;

// The `ifOid` member of a record as the command layer read it (left out, null or a text).
Guard guard_of(const json::Value& record);
// Whether the text has the form of an oid.
bool is_oid(std::string_view text);
// None passes; an oid of another form is "invalid" kUntrackedFile with the one issue
// {message "not a SHA-256 in lowercase hex", path}.
std::expected<void, CommandError> check_oid(std::string_view path,
                                            std::optional<std::string_view> oid);
// The same for a guard: left out and null pass; an oid text is checked.
std::expected<void, CommandError> check_oid(std::string_view path, const Guard& guard);
// Whether a guarded write or removal at `file` (absolute) goes ahead: left out, true without
// reading; null, true exactly when nothing is there; an oid, whether the file's bytes (hashed as
// they are read) have it. A failure to read other than "not found" is CommandError::from_io.
std::expected<bool, CommandError> still_matches(const std::filesystem::path& file,
                                                const Guard& guard);

}  // namespace storloom::studio
