// Offline edits and drafts: the units the user changed while the studio could not be reached, and
// the user's versions of those that could not be merged afterwards. They are kept on disk because
// the computer is likely to be closed between the edit and the reconnection, and an edit whose
// origin was forgotten would merge silently. The core keeps the two lists and decides nothing.
//
// One row per unit key in each table. Every function takes the store's lock for its statements;
// `now` is the caller's clock reading (milliseconds since 1970) for times the argument lacks.
#pragma once

#include <cstdint>
#include <expected>

#include "durable/store.h"
#include "json/json.h"

namespace storloom::durable {

// The offline edits, oldest editedAt first: objects with baseRevision (only when one is stored),
// editedAt, reserved, revision and unit.
std::expected<json::Value, CommandError> offline_edits_json(Store& store);

// Records one edit (any JSON value; missing or unusable members take their defaults: unit null,
// reserved false unless exactly true, revision "", no base revision, editedAt `now`). A second
// record of the same unit replaces reserved, revision and editedAt only: the base revision and
// the unit text stay those recorded first, so a base given later is never stored.
std::expected<void, CommandError> record_offline_edit(Store& store, const json::Value& edit,
                                                      std::int64_t now);

// Deletes the edit of each unit, each deletion on its own; stops at the first failure.
std::expected<void, CommandError> clear_offline_edits(Store& store, const json::Value& units);

// The drafts, oldest capturedAt first: objects with capturedAt, cause, content (only when one is
// stored and its text parses), owner, revision (only when one is stored) and unit.
std::expected<json::Value, CommandError> drafts_json(Store& store);

// Keeps one draft (any JSON value; defaults: unit null, owner null, cause "offline-edit",
// capturedAt `now`, no revision, no content; a present content, null included, is kept as its
// compact text). A later put of the same unit replaces everything but the unit text, so a put
// without revision or content removes the stored one.
std::expected<void, CommandError> put_draft(Store& store, const json::Value& draft,
                                            std::int64_t now);

// Deletes the draft of `unit`, if there is one.
std::expected<void, CommandError> delete_draft(Store& store, const json::Value& unit);

}  // namespace storloom::durable
