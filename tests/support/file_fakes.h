// File operations for the tests: the real calls, with chosen ones made to fail or misbehave,
// and a record of what the code asked for.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/atomic_file.h"
#include "fs/file_ops.h"

namespace storloom::testing {

enum class Call {
  kCreate,
  kOpenRead,
  kOpenAppend,
  kOpenWrite,
  kReadAt,
  kWrite,
  kTruncate,
  kSetTimes,
  kFlush,
  // flush_data (fdatasync).
  kFlushData,
  kClose,
  kRename,
  kRemove,
  kFlushFolder,
  // open_beneath without O_CREAT (with it the call counts as kCreate), and make_folder_at.
  kOpenBeneath,
  kMakeFolder
};

// The record is kept under a lock: a writer may flush on threads of its own (fs::FlushQueue).
// The calls below a root (fs/beneath.h) count as their path counterparts: open_beneath with
// O_CREAT as kCreate (its relative path recorded in `created`), rename_at as kRename, remove_at
// and remove_folder_at as kRemove. before_rename runs for rename_at too, with the names joined to
// /proc/self/fd/<dir>, a path that reaches them; before_create runs for create_exclusive only.
class ScriptedOps : public fs::FileOps {
 public:
  // Every call of that kind answers this error without touching anything.
  std::map<Call, std::error_code> failing;
  // Runs before the real create; may make the name clash.
  std::function<void(const std::filesystem::path&)> before_create;
  // Runs before the real rename.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
      before_rename;
  // Runs before each real read.
  std::function<void(int fd, off_t offset)> before_read;
  // Runs before the real open for appending, with the path it reaches (a name in a folder's
  // descriptor joined to the folder's path at that moment).
  std::function<void(const std::filesystem::path&)> before_open_append;
  // Runs after each real open_beneath that succeeded.
  std::function<void(const std::filesystem::path& relative)> after_open_beneath;
  // Runs before the real open for reading.
  std::function<void(const std::filesystem::path&)> before_open_read;
  // Runs before the real close.
  std::function<void(int fd)> before_close;
  // Asked before each write, flush and truncate of a descriptor: an error fails that call.
  std::function<std::error_code(Call call, int fd)> fault;
  // Asked before each open of a folder by path (open_folder, not recorded in `calls`): may
  // change the folder first; an error fails that open.
  std::function<std::error_code(const std::filesystem::path&)> before_open_folder;

  std::vector<Call> calls;
  std::vector<std::filesystem::path> created;
  // Every path opened for reading, in order.
  std::vector<std::filesystem::path> opened_for_read;
  // Every descriptor opened for appending.
  std::vector<int> append_fds;

  std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path,
                                                       mode_t mode) override {
    note(Call::kCreate);
    keep(created, path);
    if (auto e = failure(Call::kCreate)) return std::unexpected(e);
    if (before_create) before_create(path);
    return FileOps::create_exclusive(path, mode);
  }
  std::expected<int, std::error_code> open_read(const std::filesystem::path& path) override {
    note(Call::kOpenRead);
    keep(opened_for_read, path);
    if (auto e = failure(Call::kOpenRead)) return std::unexpected(e);
    if (before_open_read) before_open_read(path);
    return FileOps::open_read(path);
  }
  std::expected<int, std::error_code> open_append(int dir, const std::filesystem::path& name,
                                                  mode_t mode) override {
    const std::filesystem::path path = dir == AT_FDCWD ? name : behind(dir) / name;
    note(Call::kOpenAppend);
    note_event(Call::kOpenAppend, path);
    if (auto e = failure(Call::kOpenAppend)) return std::unexpected(e);
    if (before_open_append) before_open_append(path);
    auto opened = FileOps::open_append(dir, name, mode);
    if (opened) keep(append_fds, *opened);
    return opened;
  }
  std::expected<int, std::error_code> open_write(const std::filesystem::path& path) override {
    note(Call::kOpenWrite);
    if (auto e = failure(Call::kOpenWrite)) return std::unexpected(e);
    return FileOps::open_write(path);
  }
  std::error_code truncate(int fd, off_t length) override {
    note(Call::kTruncate);
    if (auto e = failure(Call::kTruncate)) return e;
    if (auto e = faulty(Call::kTruncate, fd)) return e;
    return FileOps::truncate(fd, length);
  }
  std::error_code set_times(int fd, const timespec& modified) override {
    note(Call::kSetTimes);
    if (auto e = failure(Call::kSetTimes)) return e;
    return FileOps::set_times(fd, modified);
  }
  std::expected<std::size_t, std::error_code> read_at(int fd, void* buffer, std::size_t size,
                                                      off_t offset) override {
    note(Call::kReadAt);
    if (auto e = failure(Call::kReadAt)) return std::unexpected(e);
    if (before_read) before_read(fd, offset);
    return FileOps::read_at(fd, buffer, size, offset);
  }
  std::expected<std::size_t, std::error_code> write(int fd, const void* data,
                                                    std::size_t size) override {
    note(Call::kWrite);
    if (auto e = failure(Call::kWrite)) return std::unexpected(e);
    if (auto e = faulty(Call::kWrite, fd)) return std::unexpected(e);
    return FileOps::write(fd, data, size);
  }
  std::error_code flush(int fd) override {
    note(Call::kFlush, fd);
    if (auto e = failure(Call::kFlush)) return e;
    if (auto e = faulty(Call::kFlush, fd)) return e;
    return FileOps::flush(fd);
  }
  std::error_code flush_data(int fd) override {
    note(Call::kFlushData, fd);
    if (auto e = failure(Call::kFlushData)) return e;
    if (auto e = faulty(Call::kFlushData, fd)) return e;
    return FileOps::flush_data(fd);
  }
  std::error_code close(int fd) override {
    note(Call::kClose);
    if (before_close) before_close(fd);
    return FileOps::close(fd);
  }
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    note(Call::kRename);
    note_event(Call::kRename, from, to);
    if (auto e = failure(Call::kRename)) return e;
    if (before_rename) before_rename(from, to);
    return FileOps::rename(from, to);
  }
  std::error_code remove(const std::filesystem::path& path) override {
    note(Call::kRemove);
    note_event(Call::kRemove, path);
    if (auto e = failure(Call::kRemove)) return e;
    return FileOps::remove(path);
  }
  std::error_code flush_folder(const std::filesystem::path& folder) override {
    note(Call::kFlushFolder);
    note_event(Call::kFlushFolder, folder);
    keep(flushed_folders, folder);
    if (auto e = failure(Call::kFlushFolder)) return e;
    return FileOps::flush_folder(folder);
  }

  std::expected<int, std::error_code> open_folder(const std::filesystem::path& path) override {
    if (before_open_folder) {
      if (auto e = before_open_folder(path)) return std::unexpected(e);
    }
    return FileOps::open_folder(path);
  }
  std::expected<int, std::error_code> open_beneath(int dir, const std::filesystem::path& relative,
                                                   int flags, mode_t mode) override {
    const Call call = (flags & O_CREAT) != 0 ? Call::kCreate : Call::kOpenBeneath;
    note(call);
    if (call == Call::kCreate) keep(created, relative);
    if (auto e = failure(call)) return std::unexpected(e);
    auto opened = FileOps::open_beneath(dir, relative, flags, mode);
    if (opened && after_open_beneath) after_open_beneath(relative);
    return opened;
  }
  std::error_code make_folder_at(int dir, const std::string& name, mode_t mode) override {
    note(Call::kMakeFolder);
    if (auto e = failure(Call::kMakeFolder)) return e;
    return FileOps::make_folder_at(dir, name, mode);
  }
  using FileOps::rename_at;
  std::error_code rename_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) override {
    note(Call::kRename);
    note_event(Call::kRename, behind(from_dir) / from, behind(to_dir) / to);
    if (auto e = failure(Call::kRename)) return e;
    if (before_rename) before_rename(in_folder(from_dir, from), in_folder(to_dir, to));
    return FileOps::rename_at(from_dir, from, to_dir, to);
  }
  std::error_code remove_at(int dir, const std::string& name) override {
    note(Call::kRemove);
    note_event(Call::kRemove, behind(dir) / name);
    if (auto e = failure(Call::kRemove)) return e;
    return FileOps::remove_at(dir, name);
  }
  std::error_code remove_folder_at(int dir, const std::string& name) override {
    note(Call::kRemove);
    if (auto e = failure(Call::kRemove)) return e;
    return FileOps::remove_folder_at(dir, name);
  }

  std::vector<std::filesystem::path> flushed_folders;
  // The file behind each descriptor flushed (flush and flush_data), in order.
  std::vector<std::filesystem::path> flushed_files;

  // The flushes, renames, file removals and appends in the order they were asked for, with the
  // paths they reached (a descriptor's file by /proc/self/fd, the names of rename_at, remove_at
  // and of an append in a folder joined to their folder's).
  struct Event {
    Call call;
    std::filesystem::path path;
    // A rename's new name.
    std::filesystem::path to;
  };
  std::vector<Event> events;

 private:
  template <typename T>
  void keep(std::vector<T>& list, const T& value) {
    std::lock_guard lock(mutex_);
    list.push_back(value);
  }
  void note(Call call) {
    std::lock_guard lock(mutex_);
    calls.push_back(call);
  }
  // A flush: the call, and the file behind the descriptor.
  void note(Call call, int fd) {
    std::filesystem::path file = behind(fd);
    std::lock_guard lock(mutex_);
    calls.push_back(call);
    flushed_files.push_back(file);
    events.push_back({call, std::move(file), {}});
  }
  void note_event(Call call, const std::filesystem::path& path,
                  const std::filesystem::path& to = {}) {
    std::lock_guard lock(mutex_);
    events.push_back({call, path, to});
  }
  static std::filesystem::path behind(int fd) {
    std::error_code unnamed;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unnamed);
  }

  static std::filesystem::path in_folder(int dir, const std::string& name) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(dir) / name;
  }
  std::error_code faulty(Call call, int fd) const {
    return fault ? fault(call, fd) : std::error_code();
  }
  std::mutex mutex_;
  std::error_code failure(Call call) const {
    auto it = failing.find(call);
    return it == failing.end() ? std::error_code() : it->second;
  }
};

// The real calls; `act` runs once, at the first removal by path (remove) or open of a root
// folder (open_folder): the moment a removal whose path was resolved first reaches the disk,
// where a test swaps a folder on that path for a link.
class ActBeforeRemoval : public fs::FileOps {
 public:
  explicit ActBeforeRemoval(std::function<void()> act) : act_(std::move(act)) {}

  std::expected<int, std::error_code> open_folder(const std::filesystem::path& path) override {
    run();
    return FileOps::open_folder(path);
  }
  std::error_code remove(const std::filesystem::path& path) override {
    run();
    return FileOps::remove(path);
  }

 private:
  void run() {
    if (auto act = std::exchange(act_, nullptr)) act();
  }
  std::function<void()> act_;
};

// Names in `folder` that are writer temporaries.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (fs::is_temporary_name(name)) names.push_back(name);
  }
  return names;
}

// Every file below `root` whose name has the writer's exact temporary form (fs::temporary_pid),
// links not followed.
inline std::vector<std::filesystem::path> writer_temporaries_below(
    const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (fs::temporary_pid(entry.path().filename().native())) found.push_back(entry.path());
  }
  return found;
}

// Sets the modification time of `path` itself (a link is not followed) to `age` before now, as
// a file left that long ago would have it.
inline void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{0, UTIME_OMIT},
                             {now.tv_sec - static_cast<time_t>(age.count()), now.tv_nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::filesystem::filesystem_error("utimensat", path, fs::last_error());
  }
}

// The descriptors this process has open, to catch one left open by a failure path.
inline std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

}  // namespace storloom::testing
