#include "audio/take_server.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/decoder.h"
#include "audio/takes.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "framework/byte_range.h"
#include "framework/content_type.h"
#include "fs/revision.h"
#include "platform/deadline.h"
#include "platform/http_head.h"
#include "platform/loopback.h"

namespace storloom::audio {
namespace {

using platform::Deadline;
using platform::LoopbackSocket;
namespace http = platform::http;

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kBodyChunk = 128 * 1024;
constexpr int kBacklog = 64;
// How long the listener is left unwatched after `accept` failed (no descriptor free, say).
constexpr std::chrono::milliseconds kAcceptPause{100};

// What the listener answers one request with: the head, then `length` bytes of `file` from
// `offset` (none for a refusal or a HEAD): its first `unpaced` bytes at once, then `rate` bytes a
// second.
struct Answer {
  std::string head;
  fs::Descriptor file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t rate = 0;
  std::uint64_t unpaced = 0;
};

std::string head_of(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += http::reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out;
}

// The one refusal for a token, host, path or revision that does not fit: it tells none of them.
Answer not_found() { return Answer{head_of(404, {{"Content-Length", "0"}}), {}, 0, 0}; }

// The value of `name` in the query of `target`, percent-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return framework::percent_decode(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

struct Site {
  std::string host;  // "127.0.0.1:PORT"
  std::string token;
  std::shared_ptr<const framework::AssetScope> scope;
};

// Whether the target, "/TOKEN/<encoded path>", starts with the token.
bool shows_token(const http::Head& head, const Site& site) {
  const std::string_view path = head.path;
  const std::size_t slash = path.find('/', 1);
  const std::string_view token = path.substr(1, slash == std::string_view::npos ? 0 : slash - 1);
  return token.size() == site.token.size() &&
         CRYPTO_memcmp(token.data(), site.token.data(), token.size()) == 0;
}

// The lengths the takes' headers gave, by file (device and inode), revision and format: a player
// asks for a take again at every seek, and each header read may take up to its bound. At most
// kLengths of them; the one unused longest makes room. One thread.
class Lengths {
 public:
  std::optional<HeaderLength> of(int fd, const struct stat& status, std::string_view format) {
    Key key{status.st_dev, status.st_ino, fs::revision_of_status(status), std::string(format)};
    ++clock_;
    for (Entry& entry : entries_) {
      if (entry.key == key) {
        entry.used = clock_;
        return entry.length;
      }
    }
    if (entries_.size() >= kLengths) {
      entries_.erase(
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    }
    const auto length = header_length(fd, static_cast<std::uint64_t>(status.st_size), format);
    entries_.push_back(Entry{std::move(key), length, clock_});
    return length;
  }

 private:
  static constexpr std::size_t kLengths = 64;
  struct Key {
    dev_t device;
    ino_t inode;
    std::string revision;
    std::string format;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::optional<HeaderLength> length;
    std::uint64_t used = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

Answer answer_head(const http::Head& head, const Site& site, const TakeServerConfig& config,
                   Lengths& lengths) {
  const http::Lookup host = http::find_header(head, "host");
  if (!shows_token(head, site) || host.kind != http::Lookup::Kind::kOnce ||
      host.value != site.host) {
    return not_found();
  }
  if (head.method != "GET" && head.method != "HEAD") {
    return Answer{head_of(405, {{"Allow", "GET, HEAD"}, {"Content-Length", "0"}}), {}, 0, 0};
  }
  const std::string_view path = head.path;
  const std::size_t slash = path.find('/', 1);
  const auto file_path = framework::percent_decode(path.substr(slash));
  const auto revision = query_value(head.target, "rev");
  if (!file_path || !revision) return not_found();
  auto file = site.scope->open_allowed(*file_path);
  if (!file || fs::revision_of_status(file->status) != *revision) return not_found();

  const auto size = static_cast<std::uint64_t>(file->status.st_size);
  const http::Lookup range_header = http::find_header(head, "range");
  std::optional<std::string_view> asked;
  if (range_header.kind == http::Lookup::Kind::kOnce) asked = range_header.value;
  const framework::RangeAnswer range = framework::answer_range(asked, size);
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", std::string(framework::content_type_for(*file_path))},
      {"Content-Length", std::to_string(range.length)},
      {"Accept-Ranges", "bytes"},
      {"ETag", "\"" + *revision + "\""}};
  if (!range.content_range.empty()) headers.emplace_back("Content-Range", range.content_range);
  Answer answer{head_of(range.status, headers), {}, range.offset, 0};
  if (head.method == "GET" && range.status != 416) {
    const auto length = lengths.of(file->fd.get(), file->status, format_of_extension(*file_path));
    answer.rate = take_pace(config, size, length);
    // What precedes the audio (a large cover picture, say) is no time of the take's: it goes
    // out with the burst, which then counts from the audio's start.
    const std::uint64_t before_audio =
        length && length->audio_start > range.offset ? length->audio_start - range.offset : 0;
    answer.unpaced = before_audio + config.burst;
    answer.file = std::move(file->fd);
    answer.length = range.length;
  }
  return answer;
}

struct Connection {
  explicit Connection(LoopbackSocket s, Deadline d) : socket(std::move(s)), deadline(d) {}
  LoopbackSocket socket;
  Deadline deadline;
  // The last progress: a byte in or out, or, while it waits for its pace, the end of that wait.
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
  bool answering = false;
  bool token_shown = false;  // its head carried the token
  bool done = false;         // to be closed before the next poll
  std::string in;
  std::string out;  // what is still to be sent of the head or the last chunk
  std::size_t sent = 0;
  Answer answer;
  // The body's pace: when its sending began, how much of it was read, and, while it is ahead
  // of its pace, when it may go on.
  std::chrono::steady_clock::time_point body_started;
  std::uint64_t body_read = 0;
  std::optional<std::chrono::steady_clock::time_point> paused_until;
};

class Loop {
 public:
  Loop(platform::LoopbackListener listener, int wake, Site site, TakeServerConfig config)
      : listener_(std::move(listener)), wake_(wake), site_(std::move(site)), config_(config) {}

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::list<Connection>::iterator> polled;
    for (;;) {
      fds.clear();
      polled.clear();
      Deadline next = Deadline::never();
      const auto polled_at = std::chrono::steady_clock::now();
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listener_.fd(), accept_paused_until_ ? short{0} : short{POLLIN}, 0});
      if (accept_paused_until_) next = next.earliest(until(*accept_paused_until_, polled_at));
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        short events = it->answering ? POLLOUT : POLLIN;
        if (it->paused_until) {
          events = 0;
          next = next.earliest(until(*it->paused_until, polled_at));
        } else {
          next = next.earliest(it->deadline);
        }
        fds.push_back({it->socket.fd(), events, 0});
        polled.push_back(it);
      }
      const int ready = ::poll(fds.data(), fds.size(), next.poll_timeout());
      if (ready < 0 && errno != EINTR) {
        spdlog::error("storloom: the takes' listener stopped: poll failed ({})", errno);
        return;
      }
      if (ready > 0 && fds[0].revents != 0) return;
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Connection& c = *polled[i];
        if (c.done) continue;  // closed to make room during this round
        bool go_on = true;
        if (c.paused_until) {
          // Its own pause is no idle time; a peer that failed is let go at once (a paused
          // connection is polled for nothing, but poll reports these all the same).
          if ((fds[i + 2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            go_on = false;
          } else if (now >= *c.paused_until) {
            c.paused_until.reset();
            c.deadline = Deadline::after(config_.idle_timeout);
            go_on = turn(c);
          }
        } else {
          go_on = fds[i + 2].revents != 0 ? turn(c) : !c.deadline.passed();
        }
        if (!go_on) c.done = true;
      }
      if (accept_paused_until_ && now >= *accept_paused_until_) accept_paused_until_.reset();
      if ((fds[1].revents & POLLIN) != 0 && !accept_paused_until_) take_new();
      connections_.remove_if([](const Connection& c) { return c.done; });
    }
  }

 private:
  static Deadline until(std::chrono::steady_clock::time_point at,
                        std::chrono::steady_clock::time_point now) {
    return Deadline::after(std::chrono::ceil<std::chrono::milliseconds>(at - now));
  }

  // Connections are of two kinds, each with places of its own: those still to show the token
  // (`heads` places) and those that showed it (`connections` places). A new connection is
  // taken even when its kind's places are taken: the one of its kind that has gone longest
  // without progress makes room. So a program without the token cuts no play, and a player
  // that seeks or starts again, leaving its old answers unread until their idle time runs out,
  // is not kept waiting by them.
  void take_new() {
    for (;;) {
      auto accepted = listener_.accept(std::chrono::milliseconds(0));
      if (!accepted) {
        spdlog::debug("storloom: a take's connection could not be taken: {}",
                      accepted.error().message());
        // Out of descriptors, say: the connection stays queued and the listener ready, so it
        // waits a moment (for plays to end) rather than try again at once, again and again.
        accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
        return;
      }
      if (!*accepted) return;
      if (!(*accepted)->peer_is_loopback()) continue;
      (*accepted)->set_no_delay();
      make_room(nullptr, false, config_.heads);
      connections_.emplace_back(std::move(**accepted), Deadline::after(config_.head_timeout));
    }
  }

  // Closes the stalest connection of the kind `token_shown` other than `keep` when `places`
  // of that kind are taken.
  void make_room(const Connection* keep, bool token_shown, int places) {
    std::list<Connection>::iterator stalest = connections_.end();
    int taken = 0;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->done || it->token_shown != token_shown || &*it == keep) continue;
      ++taken;
      if (stalest == connections_.end() || it->moved < stalest->moved) stalest = it;
    }
    if (taken >= places && stalest != connections_.end()) stalest->done = true;
  }

  // Reads or writes what the connection is ready for; false once it is done with.
  bool turn(Connection& c) {
    if (!c.answering) return read_head(c);
    return write_answer(c);
  }

  bool read_head(Connection& c) {
    char chunk[kReadChunk];
    auto n = c.socket.read_some(chunk, Deadline::after(std::chrono::milliseconds(0)));
    if (!n) return n.error() == std::errc::timed_out && !c.deadline.passed();
    if (*n == 0) return false;
    c.moved = std::chrono::steady_clock::now();
    c.in.append(chunk, *n);
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos && c.in.size() <= http::kHeadLimit) return !c.deadline.passed();
    if (end == std::string::npos || end > http::kHeadLimit) return start_answer(c, bad_request());
    auto head = http::parse_head(std::string_view(c.in).substr(0, end));
    if (!head) return start_answer(c, bad_request());
    if (shows_token(*head, site_)) {
      make_room(&c, true, config_.connections);
      c.token_shown = true;
    }
    return start_answer(c, answer_head(*head, site_, config_, lengths_));
  }

  static Answer bad_request() { return Answer{head_of(400, {{"Content-Length", "0"}}), {}, 0, 0}; }

  bool start_answer(Connection& c, Answer answer) {
    c.answering = true;
    c.in.clear();
    c.in.shrink_to_fit();
    c.out = std::move(answer.head);
    c.sent = 0;
    c.answer = std::move(answer);
    c.deadline = Deadline::after(config_.idle_timeout);
    return write_answer(c);
  }

  bool write_answer(Connection& c) {
    for (;;) {
      if (c.sent == c.out.size()) {
        if (c.answer.length == 0) {
          c.socket.shutdown_write();
          return false;
        }
        if (ahead_of_pace(c)) return true;
        if (!refill(c)) return false;
      }
      auto n = c.socket.write_some(std::string_view(c.out).substr(c.sent));
      if (!n) return false;
      if (*n == 0) return !c.deadline.passed();
      c.sent += *n;
      c.moved = std::chrono::steady_clock::now();
      c.deadline = Deadline::after(config_.idle_timeout);
    }
  }

  // True, with the connection paused until its pace catches up, when the body sent so far is
  // past its unpaced part and ahead of its rate.
  bool ahead_of_pace(Connection& c) {
    const auto now = std::chrono::steady_clock::now();
    if (c.body_read == 0) c.body_started = now;
    if (c.body_read <= c.answer.unpaced || c.answer.rate == 0) return false;
    const std::chrono::duration<double> paced(static_cast<double>(c.body_read - c.answer.unpaced) /
                                              static_cast<double>(c.answer.rate));
    const auto due =
        c.body_started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(paced);
    if (due <= now) return false;
    c.paused_until = due;
    c.moved = due;
    return true;
  }

  // The next chunk of the body into `out`; false when the file cannot give it (it became
  // shorter, say): the connection closes short of its Content-Length, which the client sees.
  bool refill(Connection& c) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, c.answer.length));
    c.out.resize(want);
    ssize_t n = 0;
    do {
      n = ::pread(c.answer.file.get(), c.out.data(), want, static_cast<off_t>(c.answer.offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    c.out.resize(static_cast<std::size_t>(n));
    c.sent = 0;
    c.answer.offset += static_cast<std::uint64_t>(n);
    c.answer.length -= static_cast<std::uint64_t>(n);
    c.body_read += static_cast<std::uint64_t>(n);
    return true;
  }

  platform::LoopbackListener listener_;
  const int wake_;
  const Site site_;
  const TakeServerConfig config_;
  std::list<Connection> connections_;
  Lengths lengths_;
  // While set, the listener is not watched: `accept` failed.
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until_;
};

}  // namespace

std::uint64_t take_pace(const TakeServerConfig& config, std::uint64_t size,
                        const std::optional<HeaderLength>& length) {
  if (!length || config.rate == 0) return config.rate;
  // What precedes the audio goes out with the burst (answer_head), so only the audio's bytes
  // count in the take's own bytes a second.
  const std::uint64_t audio = size > length->audio_start ? size - length->audio_start : size;
  const double own = static_cast<double>(audio) / length->seconds;
  const double paced = own * static_cast<double>(config.rate_multiple);
  const double floor = static_cast<double>(std::min(config.rate_floor, config.rate));
  return static_cast<std::uint64_t>(std::clamp(paced, floor, static_cast<double>(config.rate)));
}

struct TakeServer::Running {
  std::string origin;
  std::string token;
  fs::Descriptor wake;
  std::thread thread;
};

TakeServer::TakeServer(TakeServerConfig config) : config_(config) {}

TakeServer::~TakeServer() { stop(); }

std::expected<void, std::error_code> TakeServer::start(
    std::shared_ptr<const framework::AssetScope> scope) {
  std::lock_guard lock(mutex_);
  if (running_) return {};
  auto bytes = crypto::random_bytes(kTokenBytes);
  if (!bytes) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::string token = crypto::to_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  auto listener = platform::listen_loopback(0, kBacklog);
  if (!listener) return std::unexpected(listener.error());
  fs::Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(std::error_code(errno, std::system_category()));
  const std::string host = "127.0.0.1:" + std::to_string(listener->port());
  auto running = std::make_unique<Running>();
  running->origin = "http://" + host;
  running->token = token;
  Site site{host, std::move(token), std::move(scope)};
  const int wake_fd = wake.get();
  running->wake = std::move(wake);
  try {
    running->thread = std::thread(
        [loop = std::make_shared<Loop>(std::move(*listener), wake_fd, std::move(site), config_)] {
          (void)::pthread_setname_np(::pthread_self(), "storloom-takes");
          try {
            loop->run();
          } catch (const std::exception& error) {
            spdlog::error("storloom: the takes' listener stopped: {}", error.what());
          }
        });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  running_ = std::move(running);
  return {};
}

void TakeServer::stop() {
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(running_);
  }
  if (!running) return;
  const std::uint64_t one = 1;
  (void)::write(running->wake.get(), &one, sizeof one);
  if (running->thread.joinable()) running->thread.join();
}

std::optional<std::string> TakeServer::origin() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->origin;
}

std::optional<std::string> TakeServer::base() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->origin + "/" + running_->token;
}

}  // namespace storloom::audio
