// The permission snapshot: the last permissions the studio gave this install on the project, kept
// as one row so the window can still tell what the user may do after a restart or while offline.
// The core never reads into it; the window checks its shape.
//
// Each function takes the store's lock for its statement.
#pragma once

#include <expected>

#include "durable/store.h"
#include "json/json.h"

namespace storloom::durable {

// The stored snapshot; null when none is stored or its text does not parse.
std::expected<json::Value, CommandError> read_snapshot(Store& store);

// Stores `snapshot` (any JSON value) as its canonical project-file text, replacing the one
// before: the table never holds more than one row. Null is stored as the text null.
std::expected<void, CommandError> write_snapshot(Store& store, const json::Value& snapshot);

}  // namespace storloom::durable
