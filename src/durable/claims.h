// Claims: the leases this install holds at the studio, written down when the user takes work
// offline. A claim covers its unit only while its expiry lies after the present moment; expired
// rows stay in the table until the window clears or records them again.
//
// Every function takes the store's lock for its statements; `now` is the caller's clock reading
// (milliseconds since 1970), so callers and tests choose the clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "durable/store.h"
#include "json/json.h"

namespace storloom::durable {

// A unit's row key: its compact JSON text, so any spelling of the same unit finds one row.
std::string unit_key(const json::Value& unit);

// Readers shared by every table of the store that the window writes rows to and lists.
//
// The argument itself when it is an object, else an empty object: out-of-type arguments take
// every member's default.
const json::Value& object_or_empty(const json::Value& argument);
// The member's value, or null when it is missing.
json::Value member_or_null(const json::Value& object, const char* key);
// The member as a signed 64-bit integer; none when it is missing, not written as a whole number
// (5.0 and 1.7e12 are not) or out of the signed 64-bit range.
std::optional<std::int64_t> int64_member(const json::Value& object, const char* key);
// A stored JSON text parsed back; null for no text or a text that does not parse.
json::Value parse_or_null(const std::optional<std::string>& text);

// The tables whose rows are keyed by unit. The table's name comes from this choice alone, never
// from input.
enum class UnitTable { kClaims, kOfflineEdits, kDrafts };
// Deletes the row of each unit of `units` (an array; anything else deletes nothing), each
// deletion committed on its own, in order; stops at the first failure, the earlier deletions
// staying done.
std::expected<void, CommandError> delete_units(Store& store, UnitTable table,
                                               const json::Value& units);

// The unexpired claims, oldest acquisition first, as the window reads them: objects with
// acquiredAt, expiresAt, holder, leaseId, reserved (always true) and unit.
std::expected<json::Value, CommandError> list_claims(Store& store, std::int64_t now);

// Records one claim (any JSON value; missing or unusable members take their defaults: unit null,
// leaseId "", holder null, acquiredAt `now`, expiresAt 0). A second record of the same unit
// replaces the lease, holder and times and keeps the first unit text.
std::expected<void, CommandError> record_claim(Store& store, const json::Value& claim,
                                               std::int64_t now);

// Deletes the claim of each unit, each deletion on its own; stops at the first failure.
std::expected<void, CommandError> clear_claims(Store& store, const json::Value& units);

}  // namespace storloom::durable
