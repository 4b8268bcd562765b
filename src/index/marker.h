// The index's completeness marker: the `meta` row 'complete'. It exists only after a full read
// of the project ran to its end, so an index left by a read that stopped part-way is read again
// rather than taken as whole.
//
// The caller holds the connection (the project's index lock).
#pragma once

#include "index/database.h"

namespace storloom::index {

DbResult<bool> is_complete(Database& db);
// Written at the end of a full read.
DbResult<void> mark_complete(Database& db);
// Removed before a full read starts.
DbResult<void> clear_complete(Database& db);

}  // namespace storloom::index
