// Copying one open file into another, as cheaply as the volume allows: a copy-on-write clone,
// else the kernel's in-place copy, else reads and writes. Every step goes through
// fs::file_ops(), so tests can make any of them fail or claim no support.
//
// Thread safety: no state; any thread.
#pragma once

#include <system_error>

namespace storloom::fs {

// Whether a failed clone only says the volume (or the pair of files) cannot clone, so a plain
// copy is the way: EOPNOTSUPP, EINVAL and EXDEV.
bool clone_not_supported(const std::error_code& error);

// Copies every byte of `from` (open for reading, offset 0) into `to` (open for writing, empty,
// offset 0). Any failure but a clone's "not supported" is answered; `to` may then hold part of
// the bytes, and the caller removes it.
std::error_code copy_contents(int from, int to);

}  // namespace storloom::fs
