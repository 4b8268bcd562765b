/*
 * Keeps one inotify watch on each folder of a tree and turns the kernel's events into calls on a
 * sink. A walk sets the watches and collects files; it runs for the first tree, for each folder
 * that appears later and again after an overflow. Two tables, from watch descriptor to folder and
 * from path to descriptor, must change together, and a mutex guards them because the caller's
 * thread and the watcher's thread both use them. The thread sleeps in poll on the inotify
 * descriptor and on an eventfd, which wakes it for stopping or a forced overflow.
 */
#include "platform/watch/inotify_watcher.h"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace storloom::platform::watch {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the call fail if the folder has meanwhile become a file or a
// link. IN_EXCL_UNLINK silences files that are deleted but still open.
constexpr std::uint32_t kFolderMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
    IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string reason(int error) {
  return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

// The bare system text for ENOSPC speaks of a full device, which would mislead here, so the watch
// limit is named first. The flag set at the end lets watch_tree tell this failure from the others.
WatchFailure limit_failure(const std::filesystem::path& folder, int error) {
  std::string limit = error == ENOSPC
                          ? "the system's limit of inotify watches (fs.inotify.max_user_watches) "
                            "is reached"
                          : "the kernel has no memory left for more inotify watches "
                            "(fs.inotify.max_user_watches)";
  return WatchFailure{
      fmt::format("could not watch {}: {}: {}", folder.string(), limit, reason(error)), true};
}

int system_add_watch(int fd, const std::filesystem::path& folder, std::uint32_t mask) {
  return ::inotify_add_watch(fd, folder.c_str(), mask);
}

// The character after the prefix decides: /p/src/a is inside /p/src, while /p/src2 only shares its
// beginning.
bool is_inside(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

InotifyWatcher::InotifyWatcher(ChangeSink& sink, std::set<std::string> excluded, WatcherSeams seams,
                               int fd, int wake_fd)
    : sink_(sink),
      excluded_(std::move(excluded)),
      seams_(std::move(seams)),
      fd_(fd),
      wake_fd_(wake_fd) {}

std::expected<std::unique_ptr<InotifyWatcher>, WatchFailure> InotifyWatcher::start(
    ChangeSink& sink, std::set<std::string> excluded, WatcherSeams seams) {
  // Non-blocking, because run() reads until nothing is left and would otherwise hang on the last
  // read.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int error = errno;
    std::string what = error == EMFILE ? "the system's limit of inotify instances "
                                         "(fs.inotify.max_user_instances) is reached: "
                                       : "could not start inotify: ";
    return std::unexpected(WatchFailure{what + reason(error), error == EMFILE});
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(
        WatchFailure{"could not make the watcher's wake-up event: " + reason(error)});
  }
  if (!seams.add_watch) seams.add_watch = system_add_watch;
  // The watcher owns both descriptors from here on, so a thread that fails to start leaves their
  // closing to the destructor.
  std::unique_ptr<InotifyWatcher> watcher(
      new InotifyWatcher(sink, std::move(excluded), std::move(seams), fd, wake_fd));
  try {
    // The raw pointer holds because the destructor joins the thread before the object goes away.
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(
        WatchFailure{std::string("could not start the watcher's thread: ") + e.what()});
  }
  ::pthread_setname_np(watcher->thread_.native_handle(), "storloom-watch");
  return watcher;
}

InotifyWatcher::~InotifyWatcher() {
  // The flag must be up before the wake-up is written, or the thread could wake, see no stop and
  // sleep again. The descriptors are closed only after the join, as the thread uses them until
  // then.
  stopping_.store(true);
  std::uint64_t one = 1;
  if (thread_.joinable()) {
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(wake_fd_);
  ::close(fd_);
}

std::expected<void, WatchFailure> InotifyWatcher::watch_tree(const std::filesystem::path& root) {
  // Held for the whole walk, so events for folders watched early wait until the tables are
  // complete.
  std::lock_guard lock(mutex_);
  root_ = root;
  Walk found;
  walk(root, found);
  // Without a watch on the root the call fails. A single subfolder that cannot be watched or read
  // is only reported to the sink.
  if (!by_path_.contains(root.native())) {
    if (!found.failures.empty()) return std::unexpected(found.failures.front());
    return std::unexpected(WatchFailure{"could not watch " + root.string()});
  }
  // Running out of watches fails the call even though part of the tree is watched by now.
  if (found.out_of_watches) {
    for (WatchFailure& failure : found.failures) {
      if (failure.out_of_watches) return std::unexpected(std::move(failure));
    }
  }
  // The files present now are the catch-up's business, not changes.
  found.files.clear();
  report(found);
  return {};
}

void InotifyWatcher::force_overflow() {
  // Set before the wake-up, so the thread finds the request when it wakes.
  overflow_requested_.store(true);
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::size_t InotifyWatcher::watched_folders() const {
  std::lock_guard lock(mutex_);
  return by_wd_.size();
}

bool InotifyWatcher::is_watched(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  return by_path_.contains(folder.native());
}

// Only direct children of the root count: with root /p and "build" excluded, /p/build is skipped
// but /p/src/build is watched. Reads root_, so the mutex must be held.
bool InotifyWatcher::is_excluded(const std::filesystem::path& folder) const {
  return folder.parent_path() == root_ && excluded_.contains(folder.filename().native());
}

bool InotifyWatcher::gone_below_root(const std::filesystem::path& folder, int error) const {
  // A folder made and removed again before it is reached (moved on at once, an emptied folder
  // removed) left nothing to watch: its events, the removal's too, are reported already.
  return error == ENOENT && folder != root_;
}

bool InotifyWatcher::add_one(const std::filesystem::path& folder, Walk& found) {
  // After the first refusal no further watch is tried, which keeps one limit from giving a failure
  // per folder.
  if (found.out_of_watches) return false;
  int wd = seams_.add_watch(fd_, folder, kFolderMask);
  if (wd < 0) {
    int error = errno;
    if (error == ENOSPC || error == ENOMEM) {
      found.out_of_watches = true;
      found.failures.push_back(limit_failure(folder, error));
    } else if (!gone_below_root(folder, error)) {
      found.failures.push_back(
          WatchFailure{fmt::format("could not watch {}: {}", folder.string(), reason(error))});
    }
    return false;
  }
  Watched watched{folder.native()};
  struct stat status {};
  // Device and inode identify the folder itself, so drop_stale can later notice another one under
  // the same name.
  if (::lstat(folder.c_str(), &status) == 0) {
    watched.device = status.st_dev;
    watched.inode = status.st_ino;
  }
  // The kernel answers the same descriptor for a folder already watched under another path.
  if (auto it = by_wd_.find(wd); it != by_wd_.end() && it->second.path != watched.path) {
    by_path_.erase(it->second.path);
  }
  // A folder replaced under the same path has a new descriptor. Dropping the old one makes its
  // late events unknown, and so ignored.
  if (auto it = by_path_.find(watched.path); it != by_path_.end() && it->second != wd) {
    by_wd_.erase(it->second);
  }
  by_path_[watched.path] = wd;
  by_wd_[wd] = std::move(watched);
  return true;
}

void InotifyWatcher::walk(const std::filesystem::path& folder, Walk& found) {
  // Out of watches, the files below still have to be handed over once.
  if (!add_one(folder, found) && !found.out_of_watches) return;
  // The watch is set before the folder is listed. A file made in between may be seen twice; the
  // other order could miss it.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    int error = errno;
    if (!gone_below_root(folder, error)) {
      found.failures.push_back(WatchFailure{
          fmt::format("could not read the folder {}: {}", folder.string(), reason(error))});
    }
    return;
  }
  // Subfolders are visited after the folder is closed, so a deep tree holds only one folder open
  // at a time.
  std::vector<std::filesystem::path> subfolders;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path child = folder / name;
    unsigned char type = entry->d_type;
    // Some file systems leave the type out of the listing. lstat does not follow links, so a link
    // to a folder stays a link.
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::lstat(child.c_str(), &status) == 0) type = IFTODT(status.st_mode);
    }
    // A link to a folder is listed as a file and never entered, which keeps the walk free of
    // loops.
    if (type == DT_DIR) {
      if (!is_excluded(child)) subfolders.push_back(std::move(child));
    } else if (type != DT_FIFO && type != DT_SOCK && type != DT_CHR && type != DT_BLK) {
      // Pipes, sockets and device nodes are never project files: reading one could block.
      found.files.push_back(std::move(child));
    }
  }
  ::closedir(dir);
  for (const std::filesystem::path& subfolder : subfolders) walk(subfolder, found);
}

// Leaves by_path_ to the caller. The kernel still sends IN_IGNORED for this descriptor, which
// handle_buffer skips as unknown.
void InotifyWatcher::forget_watch(int wd) {
  ::inotify_rm_watch(fd_, wd);
  by_wd_.erase(wd);
}

void InotifyWatcher::forget_subtree(const std::string& folder) {
  for (auto it = by_path_.lower_bound(folder);
       it != by_path_.end() && it->first.compare(0, folder.size(), folder) == 0;) {
    if (is_inside(it->first, folder)) {
      forget_watch(it->second);
      it = by_path_.erase(it);
    } else {
      // Siblings can sort between the folder and its contents: /p/a-b comes after /p/a but before
      // /p/a/x, because '-' sorts before '/'. They are stepped over, not taken as the end.
      ++it;
    }
  }
}

void InotifyWatcher::drop_stale() {
  // Collected first, because erasing from by_wd_ inside the loop would break the iteration.
  std::vector<int> stale;
  for (const auto& [wd, watched] : by_wd_) {
    struct stat status {};
    if (::lstat(watched.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_dev != watched.device || status.st_ino != watched.inode) {
      stale.push_back(wd);
    }
  }
  for (int wd : stale) {
    // The path is read from the by_wd_ entry, so this must come before forget_watch erases it.
    by_path_.erase(by_wd_.at(wd).path);
    forget_watch(wd);
  }
}

void InotifyWatcher::report(Walk& found) {
  for (WatchFailure& failure : found.failures) sink_.failure(std::move(failure.text));
  for (const std::filesystem::path& file : found.files) sink_.path_changed(file, false);
}

void InotifyWatcher::handle_overflow() {
  std::lock_guard lock(mutex_);
  sink_.failure("the queue of file-system events overflowed; the project folder is read again");
  // No tree has been given yet, so there is nothing to read again.
  if (root_.empty()) return;
  // Lost events may have hidden removals and replacements, so outdated entries go before the walk
  // adds the current folders.
  drop_stale();
  Walk found;
  walk(root_, found);
  for (WatchFailure& failure : found.failures) sink_.failure(std::move(failure.text));
  // Which files changed is unknown after lost events, so the full list goes out as one result
  // instead of single changes.
  sink_.rescanned(std::move(found.files));
}

void InotifyWatcher::handle_buffer(const char* data, std::size_t length) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    // Copied out, so the header can be read whatever its alignment in the buffer.
    std::memcpy(&event, data + offset, sizeof event);
    std::string_view name;
    if (event.len > 0) {
      const char* start = data + offset + sizeof(inotify_event);
      // The kernel pads names with null bytes: "a.txt" may come with a length of 16, and only 5
      // characters are taken.
      name = std::string_view(start, ::strnlen(start, event.len));
    }
    // Moved on before the checks below, since many of them continue with the next event.
    offset += sizeof(inotify_event) + event.len;

    // Handled before the lock is taken, because handle_overflow locks the same mutex.
    if (event.mask & IN_Q_OVERFLOW) {
      handle_overflow();
      continue;
    }
    std::lock_guard lock(mutex_);
    auto it = by_wd_.find(event.wd);
    if (it == by_wd_.end()) continue;
    if (event.mask & IN_IGNORED) {
      // The path may already belong to a newer watch on a folder made again under that name; its
      // entry then stays.
      if (auto at = by_path_.find(it->second.path);
          at != by_path_.end() && at->second == event.wd) {
        by_path_.erase(at);
      }
      by_wd_.erase(it);
      continue;
    }
    // An event without a name is about the watched folder itself. For a subfolder the parent's
    // watch reports the removal by name, so only the root needs a message here.
    if (name.empty()) {
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && it->second.path == root_.native()) {
        sink_.failure("the watched folder " + root_.string() + " was moved or removed");
      }
      continue;
    }
    std::filesystem::path child = std::filesystem::path(it->second.path) / name;
    if (!(event.mask & IN_ISDIR)) {
      sink_.path_changed(child, false);
      continue;
    }
    if (is_excluded(child)) continue;
    // A rename inside the tree comes as two events: the first forgets the old path and all below
    // it, the second walks the new one.
    if (event.mask & (IN_MOVED_FROM | IN_DELETE)) {
      forget_subtree(child.native());
      sink_.path_changed(child, true);
    }
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Files put into a new folder before its watch was set caused no events, so the walk reports
      // each one it finds.
      Walk found;
      walk(child, found);
      report(found);
    }
  }
}

void InotifyWatcher::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_.load()) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      sink_.failure("could not wait for file-system events: " + reason(errno));
      return;
    }
    // Looked at before the file events, so a stop does not wait behind a long queue.
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter; otherwise poll would return at once again and again.
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      if (stopping_.load()) return;
      if (overflow_requested_.exchange(false)) handle_overflow();
    }
    if (fds[0].revents & POLLIN) {
      // Reads until the queue is empty, checking for a stop between buffers so that a steady
      // stream of events cannot hold up the destructor.
      while (!stopping_.load()) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) {
          handle_buffer(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN only means that the queue is empty. Any other error is reported and ends the
        // thread, so no further events are delivered.
        if (got < 0 && errno != EAGAIN) {
          sink_.failure("could not read file-system events: " + reason(errno));
          return;
        }
        break;
      }
    }
  }
}

}  // namespace storloom::platform::watch
