// Revalidating decisions the window took while it could not ask the studio (a unit and the
// capability used on it), for an install that is its own authority: with no studio to ask, every
// decision is confirmed.
#pragma once

#include <expected>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::commands {

// One answer per entry, in the order given: {allowed: true, capability, unit}. An entry counts
// when it is an object whose unit is present and not null and whose capability is text (empty
// included); other members (decidedAt) are not read. The first entry that does not count fails
// the whole call with unclear_change_error, and no answer is given.
std::expected<json::Value, CommandError> capability_results(
    const std::vector<json::Value>& entries);

// "invalid" with "StorLoom could not tell which of your changes that was about." and the one
// plain-text issue "a revalidation entry needs both a unit and a capability".
CommandError unclear_change_error();

}  // namespace storloom::commands
