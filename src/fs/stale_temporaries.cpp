/*
 * Deletes old leftover temporaries from a folder tree. The entry function works out the cutoff
 * second once and opens the root. A recursive walk then reads each folder through its descriptor
 * and hands the same Sweep down by reference, so the count gathers across levels. Subfolders are
 * visited after their parent has been read to the end.
 */
#include "fs/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "fs/atomic_file.h"
#include "fs/file_ops.h"
#include "fs/folders.h"

namespace storloom::fs {
namespace {

struct Sweep {
  pid_t own_pid;
  // Modification times before this second are stale.
  time_t stale_before;
  std::size_t removed = 0;
};

// Whether the entry `name` of `dir` is a left-over temporary the sweep may remove.
bool is_stale_temporary(const Sweep& sweep, int dir, const char* name) {
  const auto pid = temporary_pid(name);
  if (!pid || *pid == sweep.own_pid) return false;
  struct stat status {};
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(status.st_mode) && status.st_mtim.tv_sec < sweep.stale_before;
}

// Sweeps the open folder `fd` (taken over) and, one at a time, the folders below it.
void sweep_folder(Sweep& sweep, int fd) {
  OpenDir dir(::fdopendir(fd));
  // fdopendir takes over the descriptor only when it succeeds, so after a failure it still has to
  // be closed here.
  if (!dir) {
    (void)file_ops().close(fd);
    return;
  }
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report a type in the entry, so it is taken from the entry's own
    // status.
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(status.st_mode);
    }
    if (type == DT_DIR) {
      folders.emplace_back(name);
    } else if (type == DT_REG && is_stale_temporary(sweep, dir_fd, entry->d_name)) {
      if (!file_ops().remove_at(dir_fd, entry->d_name)) ++sweep.removed;
    }
  }
  for (const std::string& name : folders) {
    auto below = file_ops().open_beneath(dir_fd, name, O_RDONLY | O_DIRECTORY, 0);
    if (below) sweep_folder(sweep, *below);
  }
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& root) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With the clock at second 1000 the cutoff is 700: a file stamped 699 is stale, one stamped 700
  // stays.
  Sweep sweep{::getpid(), now.tv_sec - static_cast<time_t>(kStaleTemporaryAge.count())};
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  sweep_folder(sweep, fd);
  return sweep.removed;
}

}  // namespace storloom::fs
