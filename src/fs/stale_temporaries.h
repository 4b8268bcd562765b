// Removing the temporaries a killed process left in a project: the atomic writer's and the
// object store's (fs::create_temporary), which a crash between their creation and their rename
// leaves for ever. The project's open and every publish sweep the whole project folder, the
// versions store and .storloom/ included.
//
// What a sweep removes, and nothing else:
//   1. A regular file whose name has exactly the form fs::temporary_name makes (fs::temporary_pid
//      reads a pid from it). A file that merely ends with ".storloom-tmp" is somebody else's and
//      stays; the listings still pass over it.
//   2. Only when its modification time is more than kStaleTemporaryAge before the system's
//      real-time clock (the one the kernel stamps files with, never a clock a test installed),
//      and never one named with this process's id: that may be a write of this process under way.
//      A temporary lives for one write, its time refreshed by each write call, and is renamed
//      after one flush (an object's, after its batch's flush: the rest of one publish at most);
//      five minutes is far beyond that, yet short enough that a leftover is gone by the next open
//      or publish.
//   3. No link is followed: a folder is entered by its own name only (fs::FileOps::open_beneath
//      refuses a link on the way), every status is the entry's own, and the removal unlinks the
//      name in its folder. A link named like a temporary is never removed (StorLoom makes none),
//      nor is anything it points at.
// A folder that cannot be read and a removal that fails are passed over: a sweep never fails
// its caller, and the temporary waits for the next one.
//
// Thread safety: no state; any thread. Removals go through fs::file_ops().
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace storloom::fs {

inline constexpr std::chrono::seconds kStaleTemporaryAge = std::chrono::minutes(5);

// Sweeps the folder `root` and everything below it; answers how many temporaries it removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& root);

}  // namespace storloom::fs
