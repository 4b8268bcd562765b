// Claims: the leases this install holds at the studio, written down when the user takes work
// offline. A claim covers its unit only while its expiry lies after the present moment; expired
// rows stay in the table until the window clears or records them again.
//
// Every function takes the store's lock for its statements; `now` is the caller's clock reading
// (milliseconds since 1970), so callers and tests choose the clock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "durable/store.h"
#include "json/json.h"

namespace storloom::durable {

// A unit's row key: its compact JSON text, so any spelling of the same unit finds one row.
std::string unit_key(const json::Value& unit);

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
