/*
 * Replaces files so that a reader finds either the old content or the new. Content goes to a
 * uniquely named temporary file in the target's own folder, is flushed, and is then renamed over
 * the target; on an error before that the temporary is removed. write_atomic works with paths,
 * while the writers beneath a root hold the folder open and act relative to its descriptor. The
 * rising writers also push the new modification time past the old one, and FolderFlushes gathers
 * folder flushes to be done together later.
 */
#include "fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <utility>

#include "fs/beneath.h"
#include "fs/clock.h"
#include "fs/file_ops.h"
#include "text/utf8.h"

namespace storloom::fs {
namespace {

// Counted in characters, beside the limit in bytes below: 96 ASCII letters take 96 bytes, but 96
// characters of four bytes would take 384.
constexpr std::size_t kPrefixCharacters = 96;
constexpr std::string_view kTemporarySuffix = ".storloom-tmp";
// The longest temporary name without its prefix: two dots, a pid of ten digits, the hyphen, at
// most eight hex digits of nanoseconds (999,999,999), sixteen of the counter, and the suffix.
constexpr std::size_t kLongestFixedPart = 2 + 10 + 1 + 8 + 16 + kTemporarySuffix.size();
// The fixed part adds up to 2 + 10 + 1 + 8 + 16 + 13 = 50 bytes, so a full prefix still leaves the
// whole name within kMaxNameBytes.
constexpr std::size_t kPrefixBytes = kMaxNameBytes - kLongestFixedPart;

// One counter for the whole process, raised for every creation attempt.
std::atomic<std::uint64_t> attempt_counter{0};

std::string hex(std::uint64_t value) {
  // Room for the sixteen digits of a 64-bit value and the terminating zero. There is no padding,
  // and zero gives "0", so each number has at least one digit, as temporary_pid expects.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::uint64_t sub_second_nanos() {
  const timespec now = wall_clock().now();
  // A time before the epoch or a nanosecond field out of range counts as 0, which keeps this part
  // of the name within eight hex digits. Names may then repeat in it, and the counter still sets
  // them apart.
  if (now.tv_sec < 0 || now.tv_nsec < 0 || now.tv_nsec >= 1'000'000'000) return 0;
  return static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

// Copies whole characters from the start of the name until either limit is reached. Invalid bytes
// become the replacement character, so the prefix is valid text but need not be a literal part of
// the file name.
std::string temporary_prefix(std::string_view file_name) {
  std::string prefix;
  std::size_t characters = 0;
  while (!file_name.empty() && characters < kPrefixCharacters) {
    const text::Utf8Step step = text::utf8_step(file_name, 0);
    const std::string_view piece =
        step.valid ? file_name.substr(0, step.length) : text::kReplacementCharacter;
    // The size is tested before appending, so a character that does not fit is left out whole
    // instead of being cut in the middle.
    if (prefix.size() + piece.size() > kPrefixBytes) break;
    prefix += piece;
    file_name.remove_prefix(step.length);
    ++characters;
  }
  return prefix;
}

// Prefix "a.json", pid 42, nanos 255 and counter 16 give ".a.json.42-ff10.storloom-tmp". Nothing
// separates the last two numbers, so different pairs can give the same digits (1 and 11, or 11 and
// 1); it is the exclusive creation that makes a name unique.
std::string temporary_name(std::string_view prefix, pid_t pid, std::uint64_t nanos,
                           std::uint64_t counter) {
  std::string name = ".";
  name += prefix;
  name += '.';
  name += std::to_string(pid);
  name += '-';
  name += hex(nanos);
  name += hex(counter);
  name += kTemporarySuffix;
  return name;
}

bool is_temporary_name(std::string_view name) { return name.ends_with(kTemporarySuffix); }

// Reads back the pid that temporary_name wrote, or gives nothing when any part does not fit that
// form.
std::optional<pid_t> temporary_pid(std::string_view name) {
  if (!name.starts_with('.') || !is_temporary_name(name)) return std::nullopt;
  // What is left: prefix "." pid "-" hex, read from the end (the prefix may hold anything).
  std::string_view rest = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  // From ".a.json.42-ff10.storloom-tmp" the text "a.json.42-ff10" is left. The last hyphen splits
  // off "ff10" and the last dot before it splits off "42", so dots and hyphens inside the prefix
  // do no harm.
  const std::size_t hyphen = rest.rfind('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  const std::string_view hex_part = rest.substr(hyphen + 1);
  // Nanoseconds and the counter, each at least one digit: 2 to 8 + 16 digits.
  if (hex_part.size() < 2 || hex_part.size() > 24) return std::nullopt;
  for (char c : hex_part) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  rest = rest.substr(0, hyphen);
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  // Ten digits at most keep the sum below far within 64 bits.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can exceed pid_t. Without this test 4294967338 would narrow to 42 where pid_t has
  // 32 bits, and so name a different process.
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

namespace {

// The attempts of create_temporary and create_temporary_at: `create` makes the file of one name
// exclusively and answers the path to keep for it.
template <typename Create>
std::expected<Temporary, std::error_code> create_with_retries(std::string_view file_name,
                                                              Create create) {
  const std::string prefix = temporary_prefix(file_name);
  for (int attempt = 1;; ++attempt) {
    // Relaxed order is enough, because the counter has to give distinct values and does not order
    // any other memory access.
    const std::uint64_t counter = attempt_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string name = temporary_name(prefix, ::getpid(), sub_second_nanos(), counter);
    auto created = create(name);
    if (created) return std::move(*created);
    // A taken name is the one error worth another try, since the next attempt has a new counter
    // value. Any other error is returned at once, and so is file_exists on attempt
    // kTemporaryAttempts.
    if (created.error() != std::errc::file_exists || attempt == kTemporaryAttempts) {
      return std::unexpected(created.error());
    }
  }
}

}  // namespace

// The descriptor comes back open and is the caller's to close, as write_atomic does.
std::expected<Temporary, std::error_code> create_temporary(const std::filesystem::path& folder,
                                                           std::string_view file_name) {
  return create_with_retries(
      file_name, [&](const std::string& name) -> std::expected<Temporary, std::error_code> {
        std::filesystem::path temporary = folder / name;
        auto created = file_ops().create_exclusive(temporary, 0666);
        if (!created) return std::unexpected(created.error());
        return Temporary{std::move(temporary), *created};
      });
}

// The path in the result is the bare name, which has meaning only relative to `dir`; write_beneath
// passes it to rename_at and remove_at with that same descriptor.
std::expected<Temporary, std::error_code> create_temporary_at(int dir, std::string_view file_name) {
  return create_with_retries(
      file_name, [&](const std::string& name) -> std::expected<Temporary, std::error_code> {
        // O_EXCL makes an existing name fail with file_exists, the error create_with_retries
        // answers with a new name. O_NOFOLLOW refuses a link at the name.
        auto created =
            file_ops().open_beneath(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (!created) return std::unexpected(created.error());
        return Temporary{name, *created};
      });
}

// The result is dropped on purpose: the rename has already happened, so a failed flush must not
// report the write as failed.
void sync_folder(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  (void)file_ops().flush_folder(*folder);
}

std::expected<void, CommandError> write_atomic(const std::filesystem::path& target,
                                               std::string_view content,
                                               const std::optional<timespec>& modified) {
  FileOps& ops = file_ops();
  const std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent path, for which there is no folder to create.
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(CommandError::from_io(error));
  }

  // The temporary is made in the target's folder because rename cannot move a file between file
  // systems.
  auto created = create_temporary(folder, target.filename().native());
  if (!created) return std::unexpected(CommandError::from_io(created.error()));
  const std::filesystem::path temporary = created->path;
  const int fd = created->fd;

  std::error_code error = write_all(ops, fd, content);
  // The time is set after the content, since writing would change it again, and before the flush,
  // so that it is made durable along with the data.
  if (!error && modified) error = ops.set_times(fd, *modified);
  if (!error) error = flush_all(ops, fd);
  // A failed close after a successful flush loses nothing.
  (void)ops.close(fd);
  // Renaming comes after the flush; the other way round, a crash could leave the target's name on
  // content that had not reached the disk.
  if (!error) error = ops.rename(temporary, target);
  // Each step above runs only while `error` is clear, so the first failure arrives here and the
  // target still holds its old content.
  if (error) {
    (void)ops.remove(temporary);
    return std::unexpected(CommandError::from_io(error));
  }
  sync_folder(folder.empty() ? std::nullopt : std::optional(folder));
  return {};
}

namespace {

bool later_than(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The carry keeps the nanoseconds in range: 5 s and 999,999,999 ns become 6 s and 0 ns.
timespec one_nanosecond_later(timespec time) {
  if (++time.tv_nsec == 1'000'000'000) {
    time.tv_nsec = 0;
    ++time.tv_sec;
  }
  return time;
}

// Sets the time of `name` in `dir` one nanosecond after the replaced file's `replaced`, when the
// kernel stamped it no later. A link at the name is looked at and changed itself, never followed.
std::error_code rise_above(int dir, const std::string& name, const timespec& replaced) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // Equal times do not count as later. If both files carry 10 s and 5 ns, the new one is moved to
  // 10 s and 6 ns, so a change is visible to whoever compares modification times.
  if (later_than(now.st_mtim, replaced)) return {};
  // UTIME_OMIT leaves the access time as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, one_nanosecond_later(replaced)};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

// The writers below a root. Without `folders` the folder is flushed after the rename; with it,
// it is added there.
std::expected<void, CommandError> write_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& relative,
                                                std::string_view content,
                                                const std::optional<timespec>& modified,
                                                bool rising, FolderFlushes* folders) {
  FileOps& ops = file_ops();
  const std::string name = relative.filename().native();
  // The path must be relative and end in a real name: "a/" has an empty last part and "a/.." ends
  // in "..", and neither names a file to replace.
  if (relative.is_absolute() || name.empty() || name == "." || name == "..") {
    return std::unexpected(
        CommandError::from_io(std::make_error_code(std::errc::invalid_argument)));
  }
  auto base = open_root_folder(root);
  if (!base) return std::unexpected(CommandError::from_io(base.error()));
  auto folder = open_folder_beneath(base->get(), relative.parent_path(), true);
  if (!folder) return std::unexpected(CommandError::from_io(folder.error()));
  // Borrowed from `folder`, which has to stay alive until the last step. Working through one
  // descriptor keeps the temporary, the rename and the time check in the same folder even if its
  // path changes meanwhile.
  const int dir = folder->get();

  std::optional<timespec> replaced;
  // The old time has to be read before the rename, because afterwards the name belongs to the new
  // file.
  if (rising) {
    // Nothing there (or nothing that can be looked at): no token to stay clear of.
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      replaced = status.st_mtim;
    }
  }

  auto created = create_temporary_at(dir, name);
  if (!created) return std::unexpected(CommandError::from_io(created.error()));
  const std::string temporary = created->path.native();
  const int fd = created->fd;

  std::error_code error = write_all(ops, fd, content);
  if (!error && modified) error = ops.set_times(fd, *modified);
  if (!error) error = flush_all(ops, fd);
  // A failed close after a successful flush loses nothing.
  (void)ops.close(fd);
  if (!error) error = ops.rename_at(dir, temporary, name);
  if (error) {
    (void)ops.remove_at(dir, temporary);
    return std::unexpected(CommandError::from_io(error));
  }
  // The rename is done by now, so an error from here reaches the caller while the new content
  // already stands at the name.
  if (replaced) {
    if (std::error_code stepped = rise_above(dir, name, *replaced)) {
      return std::unexpected(CommandError::from_io(stepped));
    }
  }
  // The folder is noted only after a successful rename, and its flush is then up to whoever owns
  // `folders`.
  if (folders) {
    folders->add(root / relative.parent_path());
    return {};
  }
  // The folder's entries made durable; a failure is ignored, as by sync_folder.
  (void)ops.flush(dir);
  return {};
}

}  // namespace

std::expected<void, CommandError> write_atomic_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       std::string_view content,
                                                       const std::optional<timespec>& modified) {
  return write_beneath(root, relative, content, modified, false, nullptr);
}

std::expected<void, CommandError> write_rising_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       std::string_view content) {
  return write_beneath(root, relative, content, std::nullopt, true, nullptr);
}

// The folder's new entry is not flushed by this call; the caller has to run folders.flush() after
// its batch. Many files written to one folder then cost one folder flush.
std::expected<void, CommandError> write_rising_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       std::string_view content,
                                                       FolderFlushes& folders) {
  return write_beneath(root, relative, content, std::nullopt, true, &folders);
}

void FolderFlushes::add(const std::filesystem::path& folder) {
  // Normalising works on the text alone, without touching the disk, and lets "a/./b" and "a/b"
  // share one entry. It is done before the lock is taken to keep the lock short.
  std::filesystem::path normal = folder.lexically_normal();
  std::lock_guard lock(mutex_);
  folders_.insert(std::move(normal));
}

void FolderFlushes::flush() {
  std::set<std::filesystem::path> folders;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole set at once lets the slow flushes run without the lock. A folder added
    // meanwhile goes into the emptied set and waits for the next flush().
    folders = std::exchange(folders_, {});
  }
  for (const std::filesystem::path& folder : folders) sync_folder(folder);
}

}  // namespace storloom::fs
