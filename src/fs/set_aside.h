// Setting aside what stands where a database's files belong, so that the database can be opened
// again: the entry is renamed, in its own folder, to the first of "<name>.damaged",
// "<name>.damaged-2" … "<name>.damaged-99" that it can take. An earlier set-aside there that is a
// file, a link, a pipe, a socket or a device is replaced when the database is derived (the index),
// so damage found again keeps one copy, the later one, and kept otherwise (the durable store). A
// folder is never renamed over (an earlier one, even empty, keeps its name) and is passed over to
// the next name, and a folder set aside takes only a free name. A rename neither opens nor follows
// what it moves or replaces, so a link is moved itself (what it leads to is left as it is), a pipe
// without waiting on it, and a folder keeps everything it holds.
//
// Thread safety: no state; any thread. All system access goes through fs::file_ops().
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "error/command_error.h"

namespace storloom::fs {

// What a set-aside does with an earlier one under the name it would take: a derived database's
// (the index's) is replaced, so damage found again keeps one copy, the later; one whose data
// nothing rebuilds (the durable store's) keeps every earlier one and takes the next free name.
enum class Earlier { kReplaced, kKept };

// Renames the entry `name` of the open folder `dir`, whatever it is, to the first of
// "<name>.damaged", "<name>.damaged-2" … "<name>.damaged-99" that is free or, with
// Earlier::kReplaced and when the entry is no folder, holds anything but a folder (looked at just
// before the rename), and answers that name. Nothing under `name` is success, answered as an
// empty name; when no name can be taken, the failure is EEXIST.
std::expected<std::string, std::error_code> set_aside(int dir, const std::string& name,
                                                      Earlier earlier);

// For the database whose file and companions are `names` (fs::database_file_names: the file
// first) in the folder `relative` below `root`: sets aside (fs::set_aside, with `earlier`) each of
// them that is a folder, a link, a pipe, a socket or a device. No program can use such an entry as
// its file: one that opens a pipe by name may wait on it for ever, and HeldFolder::open refuses a
// link wherever it leads, so every open would fail. A link under one of `no_links` (names whose
// files hold data that nothing rebuilds, so that the link may lead to it) is never set aside: the
// first found refuses the open before anything is set aside, "internal", naming the link below the
// root and asking for the file itself there. When the database's own file is such an entry, its
// companions are set aside with it, whole files too: they belong to a database that is gone, and
// SQLite discards the journals it finds beside the new, empty one. A regular file under a
// companion's name beside a whole database is kept. A folder that is missing or cannot be opened
// here (a link at it among them) sets nothing aside, and HeldFolder::open answers for it. Each
// entry set aside is logged; the first that cannot be moved answers set_aside_error, naming it
// (the renames before it stay done).
std::expected<void, CommandError> set_aside_non_files(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    const std::vector<std::string>& names, Earlier earlier,
    const std::vector<std::string>& no_links = {});

// The failure of an open that could not set aside `shown` (the entry's path below the project
// root): "internal", naming the entry, with the rename's failure as the cause.
CommandError set_aside_error(const std::filesystem::path& shown, const std::error_code& error);

}  // namespace storloom::fs
