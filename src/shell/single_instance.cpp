/*
 * Lets one process per user own a Unix socket and lets later launches pass it a URL. plan_launch
 * drives it: it tries hand_off_url, and where nobody answers calls InstanceServer::claim, which
 * takes the lock file, binds and listens. The claimed server accepts nothing until serve() starts
 * its thread, where accept_loop passes one connection at a time to take_one. A message has no
 * length prefix: the sender shuts down its writing side to mark the end, and the reply ends when
 * the server closes the connection.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/folders.h"
#include "fs/regular_file.h"
#include "links/opened_url.h"
#include "text/utf8.h"

namespace storloom::shell {
namespace {

constexpr std::string_view kAck = "ok";
// Bounds on how long one side waits for the other to write; a same-user peer that stalls
// cannot hold the instance's server (or a launch) for longer.
constexpr int kPeerWaitSeconds = 5;

std::string errno_text(int error) { return std::strerror(error); }

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating null must fit too: on Linux sun_path has 108 bytes, so a path of 107 bytes is
  // accepted and one of 108 is refused rather than cut short, which would name a different socket.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_peer_timeouts(int fd) {
  timeval wait{};
  wait.tv_sec = kPeerWaitSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel fills in these credentials, so the check does not depend on anything the peer
  // sends; if they cannot be read, the peer counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process. send may take only part of the bytes, so the loop drops what
    // went out and repeats.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side; none when it sends more than `limit` bytes, stalls or
// fails.
std::optional<std::string> read_until_end(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // Checked before appending, so the text never grows past the limit: with a limit of 2, "ok"
    // passes and a third byte fails the read.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

enum class ConnectResult { kConnected, kNobody, kFailed };

ConnectResult connect_to(const std::filesystem::path& path, fs::Descriptor& out) {
  auto address = socket_address(path);
  if (!address) return ConnectResult::kFailed;
  fs::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ConnectResult::kFailed;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // ECONNREFUSED means a socket file without a listener, ENOENT no file at all; both count as no
    // instance. Other errors stay kFailed, so that claim does not delete a socket whose owner it
    // could not rule out.
    return errno == ECONNREFUSED || errno == ENOENT ? ConnectResult::kNobody
                                                    : ConnectResult::kFailed;
  }
  out = fs::Descriptor(fd.release());
  return ConnectResult::kConnected;
}

// Held while a launch claims the socket.
class ClaimLock {
 public:
  // flock blocks until the launch holding the lock lets go, which happens when its descriptor
  // closes at the end of claim or when that process dies. The file is left in place afterwards:
  // deleting it would let two launches lock two different files under the same name.
  explicit ClaimLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.get() >= 0) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool held() const { return fd_.get() >= 0; }

 private:
  fs::Descriptor fd_;
};

}  // namespace

InstancePlace InstancePlace::in(const std::filesystem::path& folder) {
  const std::string name = std::string(framework::kAppIdentifier) + ".instance";
  return InstancePlace{folder, folder / name, folder / (name + ".lock")};
}

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder,
                                                      uid_t uid) {
  struct stat status {};
  // lstat looks at the link itself; stat would follow it, and the symbolic-link test below could
  // never match.
  if (::lstat(folder.c_str(), &status) != 0) {
    return std::unexpected(folder.string() + ": " + errno_text(errno));
  }
  if (S_ISLNK(status.st_mode)) {
    return std::unexpected(folder.string() + " is a symbolic link");
  }
  if (!S_ISDIR(status.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (status.st_uid != uid) {
    return std::unexpected(folder.string() + " belongs to another user");
  }
  // Mode 0700 gives 0 here; 0750 leaves 050 and is refused.
  if ((status.st_mode & 077) != 0) {
    return std::unexpected(folder.string() + " is open to other users");
  }
  return {};
}

std::expected<std::filesystem::path, std::string> instance_folder(
    std::optional<std::string_view> runtime_dir, const std::filesystem::path& temp_base,
    uid_t uid) {
  if (runtime_dir && !runtime_dir->empty()) {
    std::filesystem::path folder(*runtime_dir);
    if (!folder.is_absolute()) {
      return std::unexpected("XDG_RUNTIME_DIR is not an absolute path: " + folder.string());
    }
    if (auto checked = check_private_folder(folder, uid); !checked) {
      return std::unexpected(checked.error());
    }
    return folder;
  }
  std::filesystem::path folder = temp_base / ("storloom-" + std::to_string(uid));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(folder.string() + ": " + errno_text(errno));
  }
  // Checked whether we made it or found it: someone else may have made it first.
  if (auto checked = check_private_folder(folder, uid); !checked) {
    return std::unexpected(checked.error());
  }
  return folder;
}

std::expected<InstancePlace, std::string> process_instance_place() {
  std::optional<std::string_view> runtime;
  if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime = value;
  std::filesystem::path temp = "/tmp";
  // A relative TMPDIR is ignored, while a relative XDG_RUNTIME_DIR fails in instance_folder. With
  // neither variable set, user 1000 gets /tmp/storloom-1000.
  if (const char* value = std::getenv("TMPDIR"); value && value[0] == '/') temp = value;
  auto folder = instance_folder(runtime, temp, ::geteuid());
  if (!folder) return std::unexpected(folder.error());
  return InstancePlace::in(*folder);
}

std::expected<std::unique_ptr<InstanceServer>, InstanceServer::ClaimFailure> InstanceServer::claim(
    const InstancePlace& place) {
  auto fail = [](std::string text) {
    return std::unexpected(ClaimFailure{false, std::move(text)});
  };
  auto address = socket_address(place.socket);
  if (!address) return fail(place.socket.string() + ": the path is too long for a socket");
  // Held from before bind until after listen. Between those two calls a connect is refused just as
  // on a socket left by a crash, so without the lock a second launch could delete the socket this
  // one had just bound.
  ClaimLock lock(place.lock);
  if (!lock.held()) return fail(place.lock.string() + ": " + errno_text(errno));

  fs::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket: " + errno_text(errno));
  // Only this user may connect; the folder already keeps everyone else out.
  const mode_t old_mask = ::umask(0177);
  // The mask turns the default 0777 into 0600 at bind. It belongs to the whole process, so each
  // way out below restores it.
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  if (rc != 0 && errno == EADDRINUSE) {
    fs::Descriptor probe;
    switch (connect_to(place.socket, probe)) {
      case ConnectResult::kConnected:
        ::umask(old_mask);
        return std::unexpected(ClaimFailure{true, "an instance is running"});
      case ConnectResult::kNobody: {
        // Left by an instance that crashed. Only a socket is removed, never a file or folder
        // someone put in its place.
        struct stat status {};
        if (::lstat(place.socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
          ::unlink(place.socket.c_str());
        }
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        break;
      }
      case ConnectResult::kFailed:
        // connect_to may have overwritten errno; this puts back the reason bind failed, and rc is
        // still nonzero, so the claim fails below.
        errno = EADDRINUSE;
        break;
    }
  }
  const int bind_error = errno;
  ::umask(old_mask);
  if (rc != 0) return fail(place.socket.string() + ": " + errno_text(bind_error));
  if (::listen(fd.get(), 16) != 0) return fail("listen: " + errno_text(errno));
  return std::unique_ptr<InstanceServer>(new InstanceServer(fd.release()));
}

InstanceServer::InstanceServer(int listen_fd) : listen_fd_(listen_fd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
  }
}

InstanceServer::~InstanceServer() {
  // The thread must be joined before the descriptors close, or it could poll numbers the process
  // has since reused.
  stop();
  ::close(listen_fd_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void InstanceServer::serve(Deliver deliver) {
  // A second call while the thread exists does nothing, and its callback is dropped. deliver_ is
  // set before the thread starts, so the thread can read it without a lock.
  if (thread_.joinable()) return;
  deliver_ = std::move(deliver);
  thread_ = std::thread([this] { accept_loop(); });
}

void InstanceServer::stop() {
  if (!thread_.joinable()) return;
  if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
  thread_.join();
}

void InstanceServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int ready = ::poll(fds, wake_read_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first, so a stop wins over connections still waiting. Without a
    // pipe its entry is not polled and its revents stays 0.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    fs::Descriptor owned(connection);
    take_one(connection);
  }
}

void InstanceServer::take_one(int connection) {
  if (!peer_is_same_user(connection)) {
    spdlog::warn("storloom: refused a link from another user");
    return;
  }
  set_peer_timeouts(connection);
  auto message = read_until_end(connection, kMaxHandOffBytes);
  // A launch that only checks whether an instance runs sends nothing.
  if (!message || message->empty()) return;
  auto url = links::url_text_from_system(*message);
  if (!url) return;
  // Answered before delivery: if the answer cannot be sent, the URL is dropped here. The
  // connection stays open until deliver_ returns, and the launch reads until it closes, so a slow
  // callback uses up the launch's wait.
  if (!write_all(connection, kAck)) return;
  try {
    if (deliver_) deliver_(std::move(*url));
  } catch (...) {
    spdlog::error("storloom: a link handed over by another launch was lost");
  }
}

HandOffResult hand_off_url(const InstancePlace& place, std::string_view url) {
  fs::Descriptor fd;
  switch (connect_to(place.socket, fd)) {
    case ConnectResult::kNobody:
      return HandOffResult::kNoInstance;
    case ConnectResult::kFailed:
      return HandOffResult::kRefused;
    case ConnectResult::kConnected:
      break;
  }
  // Links can carry sign-in codes: they go to this user's instance only.
  if (!peer_is_same_user(fd.get())) return HandOffResult::kRefused;
  set_peer_timeouts(fd.get());
  if (url.size() > kMaxHandOffBytes || !write_all(fd.get(), url)) return HandOffResult::kRefused;
  ::shutdown(fd.get(), SHUT_WR);
  // The server answers only once it has seen the end of the message, so the shutdown above must
  // come before this read.
  auto answer = read_until_end(fd.get(), kAck.size());
  return answer && *answer == kAck ? HandOffResult::kDelivered : HandOffResult::kRefused;
}

std::optional<std::string> open_url_argument(std::span<const std::string> arguments) {
  if (arguments.size() < 2 || arguments[1] != kOpenUrlOption) return std::nullopt;
  return arguments.size() > 2 ? arguments[2] : std::string();
}

LaunchPlan plan_launch(std::span<const std::string> arguments,
                       const std::expected<InstancePlace, std::string>& place) {
  LaunchPlan plan;
  // `given` tells whether the option was present, `url` whether its value is usable; together they
  // separate a plain launch, a link launch and a launch with an unusable link.
  const auto given = open_url_argument(arguments);
  std::optional<std::string> url;
  if (given) url = links::url_text_from_system(*given);
  if (!place) {
    spdlog::warn("storloom: links from other launches cannot reach this one: {}", place.error());
    plan.pending_url = std::move(url);
    return plan;
  }

  // Two rounds: an instance may claim the socket between our look and our claim.
  for (int round = 0; round < 2; ++round) {
    if (given && !url) {
      // Nothing to hand over; the desktop entry was launched without a usable link.
      fs::Descriptor probe;
      if (connect_to(place->socket, probe) == ConnectResult::kConnected) {
        plan.exit_status = 0;
        return plan;
      }
    } else if (given) {
      switch (hand_off_url(*place, *url)) {
        case HandOffResult::kDelivered:
          plan.exit_status = 0;
          return plan;
        case HandOffResult::kRefused:
          spdlog::error("storloom: the running instance did not take the link");
          plan.exit_status = 1;
          return plan;
        case HandOffResult::kNoInstance:
          break;
      }
    }
    auto claimed = InstanceServer::claim(*place);
    if (claimed) {
      plan.server = std::move(*claimed);
      plan.pending_url = std::move(url);
      return plan;
    }
    if (!claimed.error().held_by_instance) {
      spdlog::warn("storloom: links from other launches cannot reach this one: {}",
                   claimed.error().text);
      plan.pending_url = std::move(url);
      return plan;
    }
    // Held by a running instance: a plain launch runs beside it without the socket.
    if (!given) return plan;
  }
  // Reached only with "--open-url", when in both rounds nobody answered the first look but the
  // claim then found an instance.
  plan.exit_status = 1;
  return plan;
}

}  // namespace storloom::shell
