#include "fs/sqlite_route.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/file_ops.h"

namespace storloom::fs {
namespace {

// The folder below which every route's name lies. It names nothing on disk: a path below it that
// is no live route's answers ENOENT without a system call.
constexpr std::string_view kPrefix = "/.storloom-held-folder";

struct Route {
  std::uint64_t id = 0;
  std::shared_ptr<const Descriptor> folder;
};

struct Routes {
  std::mutex mutex;
  std::vector<Route> live;
  std::uint64_t last_id = 0;
  SqliteFileHook hook;
};

// Never destroyed: SQLite may still name a file while the process exits.
Routes& routes() {
  static Routes* const all = new Routes;
  return *all;
}

// Read without the lock on every call SQLite makes, so that a process with no hook pays nothing
// for it.
std::atomic<bool> any_hook{false};

// SQLite's calls as they were before the replacements: written once, before the first is
// installed.
struct Originals {
  int (*open)(const char*, int, int) = nullptr;
  int (*access)(const char*, int) = nullptr;
  int (*stat)(const char*, struct stat*) = nullptr;
  int (*lstat)(const char*, struct stat*) = nullptr;
  int (*unlink)(const char*) = nullptr;
  ssize_t (*readlink)(const char*, char*, size_t) = nullptr;
};
Originals originals;

// Where an operation on a route's name goes: a plain name in the held folder ("." for the folder
// itself), or nowhere (no folder) for a name below the prefix that is no live route's.
struct Target {
  std::shared_ptr<const Descriptor> folder;
  std::string name;
};

// Nothing for a path that is no route's name: it goes by path.
std::optional<Target> target_of(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty()) return Target{};
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view number = rest.substr(0, slash);
  std::string name = ".";
  if (slash != std::string_view::npos) {
    name = rest.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return Target{};
    }
  }
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
  if (error != std::errc() || end != number.data() + number.size()) return Target{};
  Routes& all = routes();
  std::lock_guard lock(all.mutex);
  for (const Route& route : all.live) {
    if (route.id == id) return Target{route.folder, std::move(name)};
  }
  return Target{};
}

void notify(const char* operation, const char* path, bool done) {
  if (!any_hook.load(std::memory_order_acquire)) return;
  SqliteFileHook hook;
  {
    Routes& all = routes();
    std::lock_guard lock(all.mutex);
    hook = all.hook;
  }
  if (hook) hook(SqliteFileEvent{operation, path, done});
}

// Makes `beneath` on the held folder when `path` is routed, else `direct`. The errno of the
// system call is what SQLite reads afterwards, whatever the hook or the last close of a route's
// descriptor does to it.
template <class Beneath, class Direct>
auto forward(const char* operation, const char* path, Beneath beneath, Direct direct) {
  std::optional<Target> target = path != nullptr ? target_of(path) : std::nullopt;
  if (!target) return direct();
  if (!target->folder) {
    errno = ENOENT;
    return static_cast<decltype(direct())>(-1);
  }
  notify(operation, path, false);
  auto result = beneath(target->folder->get(), target->name.c_str());
  const int error = errno;
  notify(operation, path, true);
  target.reset();
  errno = error;
  return result;
}

int routed_open(const char* path, int flags, int mode) {
  return forward(
      "open", path,
      [&](int dir, const char* name) {
        return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      },
      [&] { return originals.open(path, flags, mode); });
}

int routed_access(const char* path, int mode) {
  return forward(
      "access", path,
      [&](int dir, const char* name) { return ::faccessat(dir, name, mode, AT_SYMLINK_NOFOLLOW); },
      [&] { return originals.access(path, mode); });
}

int routed_stat(const char* path, struct stat* status) {
  return forward(
      "stat", path,
      [&](int dir, const char* name) { return ::fstatat(dir, name, status, AT_SYMLINK_NOFOLLOW); },
      [&] { return originals.stat(path, status); });
}

int routed_lstat(const char* path, struct stat* status) {
  return forward(
      "lstat", path,
      [&](int dir, const char* name) { return ::fstatat(dir, name, status, AT_SYMLINK_NOFOLLOW); },
      [&] { return originals.lstat(path, status); });
}

int routed_unlink(const char* path) {
  return forward(
      "unlink", path, [&](int dir, const char* name) { return ::unlinkat(dir, name, 0); },
      [&] { return originals.unlink(path); });
}

ssize_t routed_readlink(const char* path, char* buffer, size_t size) {
  return forward(
      "readlink", path,
      [&](int dir, const char* name) { return ::readlinkat(dir, name, buffer, size); },
      [&] { return originals.readlink(path, buffer, size); });
}

template <class Function>
bool take(sqlite3_vfs* vfs, const char* name, Function*& original, Function* replacement) {
  original = reinterpret_cast<Function*>(vfs->xGetSystemCall(vfs, name));
  return original != nullptr &&
         vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) ==
             SQLITE_OK;
}

// The replacements, installed once for the whole process. Until then no route exists, and after
// it every path outside a route reaches SQLite's own call, so a connection racing with the
// install sees the same behaviour from either pointer.
std::error_code install() {
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr ||
        vfs->xGetSystemCall == nullptr) {
      return false;
    }
    return take(vfs, "open", originals.open, &routed_open) &&
           take(vfs, "access", originals.access, &routed_access) &&
           take(vfs, "stat", originals.stat, &routed_stat) &&
           take(vfs, "lstat", originals.lstat, &routed_lstat) &&
           take(vfs, "unlink", originals.unlink, &routed_unlink) &&
           take(vfs, "readlink", originals.readlink, &routed_readlink);
  }();
  return installed ? std::error_code() : std::make_error_code(std::errc::not_supported);
}

}  // namespace

std::expected<SqliteRoute, std::error_code> SqliteRoute::through(const HeldFolder& folder) {
  if (std::error_code error = install()) return std::unexpected(error);
  const int copy = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  auto held = std::make_shared<const Descriptor>(copy);
  Routes& all = routes();
  std::lock_guard lock(all.mutex);
  const std::uint64_t id = ++all.last_id;
  all.live.push_back(Route{id, std::move(held)});
  return SqliteRoute(id);
}

std::filesystem::path SqliteRoute::file(std::string_view name) const {
  return std::filesystem::path(kPrefix) / std::to_string(id_) / name;
}

SqliteRoute::SqliteRoute(SqliteRoute&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SqliteRoute& SqliteRoute::operator=(SqliteRoute&& other) noexcept {
  if (this != &other) {
    end();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SqliteRoute::~SqliteRoute() { end(); }

void SqliteRoute::end() {
  if (id_ == 0) return;
  std::shared_ptr<const Descriptor> folder;
  {
    Routes& all = routes();
    std::lock_guard lock(all.mutex);
    auto found = std::find_if(all.live.begin(), all.live.end(),
                              [&](const Route& route) { return route.id == id_; });
    if (found != all.live.end()) {
      folder = std::move(found->folder);
      all.live.erase(found);
    }
  }
  id_ = 0;
}

ScopedSqliteFileHook::ScopedSqliteFileHook(SqliteFileHook hook) {
  Routes& all = routes();
  std::lock_guard lock(all.mutex);
  all.hook = std::move(hook);
  any_hook.store(true, std::memory_order_release);
}

ScopedSqliteFileHook::~ScopedSqliteFileHook() {
  Routes& all = routes();
  std::lock_guard lock(all.mutex);
  all.hook = nullptr;
  any_hook.store(false, std::memory_order_release);
}

}  // namespace storloom::fs
