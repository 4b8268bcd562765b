/*
 * Turns a record's ifOid into a three-way guard and decides from it whether a write or removal may
 * go ahead. check_oid looks only at the form and needs no disk access; still_matches opens the
 * file and compares hashes.
 */
#include "studio/guards.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "crypto/sha256.h"
#include "fs/regular_file.h"

namespace storloom::studio {
namespace {

constexpr std::size_t kOidLength = 64;

}  // namespace

Guard guard_of(const json::Value& record) {
  auto it = record.find("ifOid");
  // A missing member and null must stay apart: treating null as left out would let a write that
  // expects no file go over an existing one.
  if (it == record.end()) return LeftOut{};
  if (it->is_null()) return nullptr;
  return it->get<std::string>();
}

bool is_oid(std::string_view text) {
  // Uppercase digits are refused because still_matches compares oids as plain text, letter case
  // included.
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

std::expected<void, CommandError> check_oid(std::string_view path, const Guard& guard) {
  const auto* oid = std::get_if<std::string>(&guard);
  return check_oid(path, oid ? std::optional<std::string_view>(*oid) : std::nullopt);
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
  // A file is there at this point and LeftOut has already returned, so no oid text means the guard
  // was null, which an existing file fails.
  if (oid == nullptr) return false;
  auto current = crypto::sha256_descriptor_hex(opened->fd.get());
  if (!current) return std::unexpected(std::move(current.error()));
  return *current == *oid;
}

}  // namespace storloom::studio
