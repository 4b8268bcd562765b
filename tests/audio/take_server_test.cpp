// The takes' listener over real loopback sockets and real files: what it serves, what it refuses
// with the same empty 404, that a client which stalls or never shows the token holds neither the
// listener nor other plays, the pace of a long body, and the limits it keeps (the size of a head,
// no descriptor free).
#include "audio/take_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/asset_scope.h"
#include "fs/revision.h"
#include "platform/deadline.h"
#include "platform/loopback.h"
#include "support/file_fakes.h"
#include "support/http_exchange.h"
#include "support/ogg_pages.h"
#include "support/temp_dir.h"
#include "support/test_sizes.h"
#include "support/wav_writer.h"

namespace storloom::audio {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: "
    "close\r\n\r\n";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply parse(const std::string& bytes) {
  Reply reply;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) return reply;
  reply.status = std::stoi(bytes.substr(9, 3));
  std::size_t line = bytes.find("\r\n") + 2;
  while (line < end) {
    const auto next = bytes.find("\r\n", line);
    const std::string text = bytes.substr(line, next - line);
    const auto colon = text.find(": ");
    reply.headers[text.substr(0, colon)] = text.substr(colon + 2);
    line = next + 2;
  }
  reply.body = bytes.substr(end + 4);
  return reply;
}

// "%3A" for ":", as the page's encodeURIComponent writes a revision.
std::string encoded(const std::string& revision) {
  std::string out;
  for (char c : revision) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return out;
}

// Reads what `socket` sends until it ends the stream or the deadline passes.
std::string read_to_end(platform::LoopbackSocket& socket, const platform::Deadline& deadline) {
  std::string received;
  char chunk[65536];
  for (;;) {
    auto n = socket.read_some(chunk, deadline);
    if (!n || *n == 0) return received;
    received.append(chunk, *n);
  }
}

// Bytes that tell each offset of a take apart.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

class TakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    take_ = dir_.write("My Story #1/audio/en/Narrator_intro_en.wav", content_);
    scope_ = std::make_shared<framework::AssetScope>();
    ASSERT_TRUE(scope_->allow(take_));
  }

  void start(TakeServerConfig config = {}) {
    server_ = std::make_unique<TakeServer>(config);
    ASSERT_TRUE(server_->start(scope_).has_value());
    const std::string origin = *server_->origin();
    port_ = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    prefix_ = server_->base()->substr(origin.size());
  }

  // The target the page makes of the take's "asset:" address.
  std::string target(const stdfs::path& file, std::string revision = {}) const {
    if (revision.empty()) revision = *fs::revision_of(file);
    const std::string address = framework::asset_address(file);
    return prefix_ + "/" + address.substr(address.find_first_not_of('/', 17)) +
           "?rev=" + encoded(revision);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string request(const std::string& target, const std::string& extra = {},
                      const std::string& method = "GET") const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }

  std::string raw(const std::string& target, const std::string& extra = {},
                  const std::string& method = "GET") const {
    return testing::http_exchange(port_, request(target, extra, method));
  }

  Reply get(const std::string& target, const std::string& extra = {},
            const std::string& method = "GET") const {
    return parse(raw(target, extra, method));
  }

  // A connection that has sent a GET of `target` and read nothing yet; none when either failed.
  std::optional<platform::LoopbackSocket> send_get(const std::string& target,
                                                   const platform::Deadline& deadline) const {
    auto socket = platform::connect_loopback(port_, deadline);
    if (!socket || !socket->write_all(request(target), deadline)) {
      return std::nullopt;
    }
    return std::move(*socket);
  }

  testing::TempDir dir_;
  std::string content_;
  stdfs::path take_;
  std::shared_ptr<framework::AssetScope> scope_;
  std::unique_ptr<TakeServer> server_;
  std::uint16_t port_ = 0;
  std::string prefix_;  // "/TOKEN"
};

TEST_F(TakeServerTest, ServesAnAllowedTakeWholeOrByTheRangeAsked) {
  start();
  const std::string revision = *fs::revision_of(take_);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, "", content_},
      {"Range: bytes=10-19\r\n", 206, "bytes 10-19/1000", content_.substr(10, 10)},
      {"Range: bytes=990-\r\n", 206, "bytes 990-999/1000", content_.substr(990)},
      {"Range: bytes=-5\r\n", 206, "bytes 995-999/1000", content_.substr(995)},
      {"Range: bytes=1000-\r\n", 416, "bytes */1000", ""},
      {"Range: bytes=5000-6000\r\n", 416, "bytes */1000", ""},
      {"Range: bytes=-0\r\n", 416, "bytes */1000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply reply = get(target(take_), c.range);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["Content-Length"], std::to_string(c.body.size()));
    EXPECT_EQ(reply.headers["Content-Type"], "audio/wav");
    EXPECT_EQ(reply.headers["ETag"], "\"" + revision + "\"");
    EXPECT_EQ(reply.headers["Cache-Control"], "no-store");
    EXPECT_EQ(reply.headers["Accept-Ranges"], "bytes");
    if (c.content_range.empty()) {
      EXPECT_FALSE(reply.headers.contains("Content-Range"));
    } else {
      EXPECT_EQ(reply.headers["Content-Range"], c.content_range);
    }
  }

  Reply head = get(target(take_), "Range: bytes=10-19\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["Content-Length"], "10");
  EXPECT_EQ(head.body, "");

  Reply post = get(target(take_), "", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["Allow"], "GET, HEAD");
}

TEST_F(TakeServerTest, RefusesEverythingElseWithTheSameEmptyNotFound) {
  start();
  const auto other = dir_.write("My Story #1/audio/en/Narrator_never_en.wav", content_);
  // A link in the project to a file outside it that the scope allows: links are not followed.
  const auto outside = dir_.write("elsewhere/secret.wav", content_);
  ASSERT_TRUE(scope_->allow(outside));
  const stdfs::path link = take_.parent_path() / "Narrator_out_en.wav";
  stdfs::create_symlink(outside, link);
  const std::string good = target(take_);
  std::string wrong_token = prefix_;
  wrong_token[1] = wrong_token[1] == '0' ? '1' : '0';
  const std::string rest = good.substr(prefix_.size());
  const std::string dotted_address = framework::asset_address(take_.parent_path() / ".." / "en");
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"no token", "GET " + rest + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"another token", "GET " + wrong_token + rest + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"part of the token",
       "GET " + prefix_.substr(0, 9) + rest + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"a renamed host",
       "GET " + good + " HTTP/1.1\r\nHost: storloom.example:" + std::to_string(port_) + "\r\n\r\n"},
      {"localhost",
       "GET " + good + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n"},
      {"no host", "GET " + good + " HTTP/1.1\r\n\r\n"},
      {"two hosts",
       "GET " + good + " HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n\r\n"},
      {"a file never allowed",
       "GET " + target(other) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"a link out", "GET " + target(link, *fs::revision_of(outside)) +
                         " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"dot dot", "GET " + prefix_ + "/" + dotted_address.substr(19) +
                      "/Narrator_intro_en.wav?rev=" + encoded(*fs::revision_of(take_)) +
                      " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"an old revision",
       "GET " + target(take_, "1000:1") + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"no revision",
       "GET " + good.substr(0, good.find('?')) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::http_exchange(port_, c.request), kNotFound) << c.name;
  }
  // The same request with everything right is served.
  EXPECT_EQ(get(good).status, 200);
}

TEST_F(TakeServerTest, AnAddressStopsServingOnceItsTakeChangesOrIsForbidden) {
  start();
  const std::string before = target(take_);
  ASSERT_EQ(get(before).status, 200);

  // Replaced with bytes of the same size, as an editor saves (a new file renamed over it), one
  // second later: only the revision tells them apart.
  std::string changed = content_;
  changed[0] = 'Z';
  const auto fresh = dir_.write("fresh.wav", changed);
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  stdfs::rename(fresh, take_);
  ASSERT_TRUE(scope_->allow(take_));
  EXPECT_EQ(raw(before), kNotFound);
  Reply now = get(target(take_));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, changed);

  // Another size.
  dir_.write("My Story #1/audio/en/Narrator_intro_en.wav", "RIFF");
  EXPECT_EQ(raw(target(take_, "1000:1700000000000000000")), kNotFound);
  EXPECT_EQ(get(target(take_)).body, "RIFF");

  scope_->forbid(take_);
  EXPECT_EQ(raw(target(take_)), kNotFound);
}

TEST_F(TakeServerTest, AStalledOrIdleClientHoldsNeitherTheListenerNorOtherPlays) {
  // A take larger than the sockets' buffers, so a reader that stops stalls the body.
  const auto large = dir_.path() / "My Story #1/audio/en/Narrator_long_en.wav";
  stdfs::resize_file(dir_.write("My Story #1/audio/en/Narrator_long_en.wav", ""), 64 << 20);
  ASSERT_TRUE(scope_->allow(large));
  // Two places, and time-outs of a minute: only making room frees one sooner. No pace: a reader
  // that stops stalls as soon as the sockets' buffers are full.
  start({.connections = 2, .head_timeout = 60s, .idle_timeout = 60s, .burst = 64 << 20});
  const auto deadline = platform::Deadline::after(60s);

  auto stalled = send_get(target(large), deadline);
  ASSERT_TRUE(stalled.has_value());
  // Another play is answered while the stalled one is open.
  EXPECT_EQ(get(target(take_)).body, content_);

  // With both places taken by stalled readers, and a silent client besides (it has shown no
  // token, so it takes none of them), the next play is answered at once: the first stalled
  // reader, longest without progress, makes room.
  auto also_stalled = send_get(target(large), deadline);
  ASSERT_TRUE(also_stalled.has_value());
  auto silent = platform::connect_loopback(port_, deadline);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(get(target(take_)).body, content_);

  // So the stalled answer was cut off: what it gets ends well short of its 64 MiB.
  EXPECT_LT(read_to_end(*stalled, deadline).size(), std::size_t{64} << 20);

  // A client that never sends its request is closed without an answer after the head's time-out.
  TakeServer quick({.connections = 2, .head_timeout = 200ms, .idle_timeout = 60s});
  ASSERT_TRUE(quick.start(scope_).has_value());
  const std::string origin = *quick.origin();
  auto idle = platform::connect_loopback(
      static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))), deadline);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(read_to_end(*idle, deadline), "");
  EXPECT_FALSE(deadline.passed());
}

// A body goes out at its burst, then no faster than the rate; the listener serves other plays
// meanwhile.
TEST_F(TakeServerTest, ABodyPastItsBurstGoesAtTheRateWhileOtherPlaysAreServed) {
  const auto large = dir_.path() / "My Story #1/audio/en/Narrator_paced_en.wav";
  const std::string bytes = patterned(4 << 20);
  dir_.write("My Story #1/audio/en/Narrator_paced_en.wav", bytes);
  ASSERT_TRUE(scope_->allow(large));
  start({.burst = 1 << 20, .rate = 1 << 20});
  const auto deadline = platform::Deadline::after(60s);
  const auto began = std::chrono::steady_clock::now();
  auto paced = send_get(target(large), deadline);
  ASSERT_TRUE(paced.has_value());
  std::string received;
  char chunk[65536];
  auto read_until = [&](std::size_t size) {
    while (received.size() < size) {
      auto n = paced->read_some(chunk, deadline);
      if (!n || *n == 0) return;
      received.append(chunk, *n);
    }
  };
  read_until(2 << 20);
  // Halfway through the paced body, another play is answered whole.
  EXPECT_EQ(get(target(take_)).body, content_);
  read_until(std::string::npos);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(parse(received).body, bytes);
  // The three MiB past the burst take nearly three seconds (the pace is kept a chunk at a time).
  EXPECT_GE(took, 2500ms);
}

// A WAV take's body goes at its own pace, set by its header, not at the listener's most.
TEST_F(TakeServerTest, AWavTakeGoesAtThePaceOfItsOwnBytesASecond) {
  // 32 channels' worth of bytes a frame at 32768 Hz: a MiB a second, for three seconds.
  const testing::WavFormat format{.channels = 8, .sample_rate = 32768, .bits_per_sample = 32};
  const std::string bytes = testing::wav_bytes(format, std::string(3 << 20, '\0'));
  const auto take = dir_.write("My Story #1/audio/en/Narrator_own_en.wav", bytes);
  ASSERT_TRUE(scope_->allow(take));
  start({.burst = 1 << 20, .rate = 64 << 20, .rate_multiple = 1});
  const auto deadline = platform::Deadline::after(60s);
  const auto began = std::chrono::steady_clock::now();
  auto play = send_get(target(take), deadline);
  ASSERT_TRUE(play.has_value());
  const Reply reply = parse(read_to_end(*play, deadline));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == bytes) << reply.body.size();
  // The two MiB past the burst take nearly two seconds, where 64 MiB a second takes no time.
  EXPECT_GE(took, 1500ms);
}

// What precedes a take's audio (here a LIST chunk of 16 MiB) goes out with the burst, at once;
// the audio past the burst keeps its pace.
TEST_F(TakeServerTest, WhatPrecedesTheAudioGoesOutWithTheBurst) {
  const testing::WavFormat format{.channels = 1, .sample_rate = 44100, .bits_per_sample = 16};
  const std::string bytes = testing::riff_wave(
      std::vector<std::string>{testing::wav_chunk("fmt ", testing::fmt_body(format)),
                               testing::wav_chunk("LIST", std::string(16 << 20, 'i')),
                               testing::wav_chunk("data", patterned(2 << 20))});
  const auto take = dir_.write("My Story #1/audio/en/Narrator_listed_en.wav", bytes);
  ASSERT_TRUE(scope_->allow(take));
  // 256 KiB a second at most: the 17 MiB past the burst, were they all paced, would take 68 s.
  start({.burst = 1 << 20, .rate = 256 << 10});
  const auto deadline = platform::Deadline::after(40s);
  const auto began = std::chrono::steady_clock::now();
  auto play = send_get(target(take), deadline);
  ASSERT_TRUE(play.has_value());
  const Reply reply = parse(read_to_end(*play, deadline));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == bytes) << reply.body.size();
  // The MiB of audio past the burst takes nearly four seconds.
  EXPECT_GE(took, 3500ms);
}

// A take's headers are read once for each state of the file: a second play (or seek) of the same
// take keeps its pace with its headers unreadable, and the same file written anew is read again.
TEST_F(TakeServerTest, ATakesHeadersAreReadOncePerFileAndRevision) {
  // A MiB a second, then a quarter of that.
  const testing::WavFormat fast{.channels = 8, .sample_rate = 32768, .bits_per_sample = 32};
  const testing::WavFormat slow{.channels = 2, .sample_rate = 32768, .bits_per_sample = 32};
  const auto take = dir_.write("My Story #1/audio/en/Narrator_again_en.wav",
                               testing::wav_bytes(fast, std::string(2 << 20, '\0')));
  ASSERT_TRUE(scope_->allow(take));
  start({.burst = 1 << 20, .rate = 64 << 20, .rate_multiple = 1});
  auto timed_get = [&](const std::string& target) {
    const auto began = std::chrono::steady_clock::now();
    const Reply reply = get(target);
    EXPECT_EQ(reply.status, 200);
    return std::chrono::steady_clock::now() - began;
  };
  // The MiB past the burst takes nearly a second, where 64 MiB a second takes no time.
  EXPECT_GE(timed_get(target(take)), 800ms);
  {
    testing::ScriptedOps ops;
    ops.failing[testing::Call::kReadAt] = std::make_error_code(std::errc::io_error);
    fs::ScopedFileOps scoped(ops);
    EXPECT_GE(timed_get(target(take)), 800ms);
  }

  // The same file (the same inode) written anew with another length and time.
  struct stat before {};
  ASSERT_EQ(::stat(take.c_str(), &before), 0);
  testing::write_bytes(take, testing::wav_bytes(slow, std::string(1536 << 10, '\0')));
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, take.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(take.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  // Half a MiB past the burst at 256 KiB a second: two seconds, not the half second of the old
  // pace.
  EXPECT_GE(timed_get(target(take)), 1500ms);
}

// Takes whose headers are long to walk, asked again and again as a player seeks in them, while
// another play is served: a chain of 4,000 Ogg links, a WAV of 6.5 million empty chunks and one
// whose data chunk says it is empty over 518 MB of silence. Prints the longest wait of the other
// play; STORLOOM_TAKES_LONG_HEADER_ROUNDS sets the rounds of asks (2).
TEST_F(TakeServerTest, TakesWithLongHeadersHoldNoOtherPlay) {
  const std::size_t rounds = testing::count_from_env("STORLOOM_TAKES_LONG_HEADER_ROUNDS", 2);
  const testing::WavFormat mono{.channels = 1, .sample_rate = 44100};
  const std::string fmt = testing::wav_chunk("fmt ", testing::fmt_body(mono));
  const auto source = dir_.write("source.wav", testing::sine_wav(mono, 0.05, 440.0));
  const auto link = dir_.path() / "link.ogg";
  ASSERT_EQ(std::system(("oggenc -Q -o '" + link.string() + "' '" + source.string() + "'").c_str()),
            0);
  std::string one_link(stdfs::file_size(link), '\0');
  std::ifstream(link, std::ios::binary).read(one_link.data(), one_link.size());
  const auto chain = dir_.write("My Story #1/audio/en/Narrator_chain_en.ogg",
                                testing::chained_ogg(one_link, 4000));

  std::string chunks = fmt;
  for (int i = 0; i < 6'500'000; ++i) chunks.append("junk\0\0\0\0", 8);
  chunks += testing::wav_chunk("data", std::string(44100 * 2, '\0'));
  std::string riff = "RIFF" + std::string(4, '\0') + "WAVE";
  const auto riff_size = static_cast<std::uint32_t>(4 + chunks.size());
  for (int i = 0; i < 4; ++i) riff[4 + i] = static_cast<char>(riff_size >> (8 * i) & 0xFF);
  const auto empty_chunks =
      dir_.write("My Story #1/audio/en/Narrator_chunks_en.wav", riff + chunks);
  chunks.clear();
  chunks.shrink_to_fit();

  const auto empty_data = dir_.write(
      "My Story #1/audio/en/Narrator_empty_en.wav",
      testing::riff_wave(std::vector<std::string>{fmt, testing::wav_chunk("data", "", 0)}));
  stdfs::resize_file(empty_data, 518'000'000);

  for (const auto& file : {chain, empty_chunks, empty_data}) ASSERT_TRUE(scope_->allow(file));
  start();

  // The other play: a small take asked again and again, each answer's wait kept.
  std::atomic<bool> asking{true};
  std::chrono::steady_clock::duration longest{};
  std::size_t answered = 0;
  std::thread other([&] {
    while (asking) {
      const auto began = std::chrono::steady_clock::now();
      const Reply reply = get(target(take_));
      longest = std::max(longest, std::chrono::steady_clock::now() - began);
      if (reply.body == content_) ++answered;
    }
  });
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& file : {chain, empty_chunks, empty_data}) {
      for (const std::uint64_t from : {std::uint64_t{0}, stdfs::file_size(file) / 2}) {
        SCOPED_TRACE(file.filename().string() + " from " + std::to_string(from));
        const auto deadline = platform::Deadline::after(60s);
        auto socket = platform::connect_loopback(port_, deadline);
        ASSERT_TRUE(socket.has_value());
        ASSERT_TRUE(socket->write_all(
            request(target(file), "Range: bytes=" + std::to_string(from) + "-\r\n"), deadline));
        // The head and the start of the body; then the player seeks, leaving the rest unread.
        char chunk[65536];
        std::string received;
        while (received.find("\r\n\r\n") == std::string::npos) {
          auto n = socket->read_some(chunk, deadline);
          ASSERT_TRUE(n && *n > 0);
          received.append(chunk, *n);
        }
        EXPECT_TRUE(received.starts_with("HTTP/1.1 206 ")) << received.substr(0, 40);
      }
    }
  }
  asking = false;
  other.join();
  EXPECT_GT(answered, 0u);
  std::printf("rounds %zu: the other play's longest wait %lld ms over %zu answers\n", rounds,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
              answered);
}

// Programs without the token that open connection after connection, each trickling a byte of a
// head now and then, take only the places of their own kind: a take is read to its end.
TEST_F(TakeServerTest, ClientsWithoutTheTokenCutNoPlay) {
  const std::string bytes = patterned(3 << 20);
  const auto paced_take = dir_.write("My Story #1/audio/en/Narrator_trickled_en.wav", bytes);
  ASSERT_TRUE(scope_->allow(paced_take));
  start({.connections = 2, .heads = 2, .burst = 1 << 20, .rate = 4 << 20});
  const auto deadline = platform::Deadline::after(60s);
  auto play = send_get(target(paced_take), deadline);
  ASSERT_TRUE(play.has_value());
  std::string received;
  char chunk[65536];
  auto n = play->read_some(chunk, deadline);
  ASSERT_TRUE(n && *n > 0);
  received.append(chunk, *n);

  // Four strangers for two places: each round every one sends a byte, and one of them, in
  // turn, connects again, so the listener keeps making room while the body waits for its pace.
  constexpr std::size_t kStrangers = 4;
  std::vector<std::optional<platform::LoopbackSocket>> strangers(kStrangers);
  for (std::size_t round = 0; !deadline.passed(); ++round) {
    strangers[round % kStrangers].reset();
    for (auto& stranger : strangers) {
      if (stranger && stranger->write_all("G", deadline)) continue;
      stranger.reset();
      if (auto socket = platform::connect_loopback(port_, deadline)) stranger = std::move(*socket);
    }
    n = play->read_some(chunk, platform::Deadline::after(2ms));
    if (!n && n.error() != std::errc::timed_out) break;
    if (n && *n == 0) break;
    if (n) received.append(chunk, *n);
  }
  const Reply reply = parse(received);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), bytes.size());
  EXPECT_TRUE(reply.body == bytes);
}

// A play that waits for its pace is making progress: when a new play needs its place, a reader
// that stopped reading gives it up, not the play.
TEST_F(TakeServerTest, WaitingForThePaceIsProgress) {
  // A burst larger than the sockets' buffers, so a reader that stops stalls within it; past the
  // burst, the play goes a chunk of 128 KiB every half second, for four seconds.
  constexpr std::size_t kBurst = 8 << 20;
  const std::string bytes = patterned(kBurst + (1 << 20));
  const auto playing = dir_.write("My Story #1/audio/en/Narrator_playing_en.wav", bytes);
  const auto large = dir_.path() / "My Story #1/audio/en/Narrator_unread_en.wav";
  stdfs::resize_file(dir_.write("My Story #1/audio/en/Narrator_unread_en.wav", ""), 64 << 20);
  ASSERT_TRUE(scope_->allow(playing));
  ASSERT_TRUE(scope_->allow(large));
  start({.connections = 2, .burst = kBurst, .rate = 256 << 10});
  const auto deadline = platform::Deadline::after(60s);
  auto play = send_get(target(playing), deadline);
  ASSERT_TRUE(play.has_value());
  // Its burst and one chunk more: it now waits for its pace.
  std::string received;
  char chunk[65536];
  while (received.size() < kBurst + (128 << 10)) {
    auto n = play->read_some(chunk, deadline);
    ASSERT_TRUE(n && *n > 0);
    received.append(chunk, *n);
  }
  // A reader that stops once the sockets' buffers are full, then a third play.
  auto unread = send_get(target(large), deadline);
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(get(target(take_)).body, content_);

  received += read_to_end(*play, deadline);
  EXPECT_TRUE(parse(received).body == bytes) << received.size();
  // The unread answer was closed, short of its 64 MiB.
  EXPECT_LT(read_to_end(*unread, deadline).size(), std::size_t{64} << 20);
  EXPECT_FALSE(deadline.passed());
}

// The head is refused past 16 KiB however it arrives: with its blank line beyond that, or not
// yet come.
TEST_F(TakeServerTest, AHeadOfMoreThanSixteenKibIsRefused) {
  start();
  // A GET whose head, before its blank line, is `size` bytes long.
  auto padded = [&](std::size_t size) {
    const std::string plain = request(target(take_));
    const std::string start = plain.substr(0, plain.size() - 2) + "X-Pad: ";
    return start + std::string(size - start.size(), 'p') + "\r\n\r\n";
  };
  struct Case {
    std::size_t size;
    int status;
  };
  for (const Case& c : {Case{16384, 200}, Case{16385, 400}, Case{16384 + 8000, 400}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = padded(c.size);
    ASSERT_EQ(bytes.find("\r\n\r\n"), c.size);
    EXPECT_EQ(parse(testing::http_exchange(port_, bytes)).status, c.status);
  }
  EXPECT_EQ(parse(testing::http_exchange(port_, std::string(20000, 'G'))).status, 400);
}

// The processor time, in clock ticks, this process's thread named `name` has used so far.
long thread_ticks(std::string_view name) {
  long ticks = 0;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields 14 and 15, user and system time, counted from the third after "(comm)".
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  return ticks;
}

// With no descriptor free, the listener waits before it tries `accept` again instead of trying
// at once, again and again; the connection is answered once descriptors are free.
TEST_F(TakeServerTest, OutOfDescriptorsTheListenerWaitsAndThenAnswers) {
  start();
  // The client's socket first; then no descriptor is left for the listener to accept it with.
  fs::Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  const long ticks_before = thread_ticks("storloom-takes");
  // The test build's sanitizers check an object's type through a pipe the first time they meet
  // it: meet those the listener's failed `accept` uses while descriptors are free.
  spdlog::debug("{}", std::error_code(EMFILE, std::system_category()).message());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected =
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const std::string bytes = request(target(take_));
  const bool sent = ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(bytes.size());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const long ticks_used = thread_ticks("storloom-takes") - ticks_before;
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(sent);

  platform::LoopbackSocket socket(std::move(client));
  EXPECT_EQ(parse(read_to_end(socket, platform::Deadline::after(60s))).body, content_);
  // Trying again at once would keep the thread busy that second: about a hundred ticks.
  EXPECT_LT(ticks_used, 20) << "clock ticks the listener's thread used in that second";
}

TEST_F(TakeServerTest, StopsListeningAndDrawsANewTokenEachStart) {
  start();
  const std::string first = *server_->base();
  EXPECT_EQ(prefix_.size(), 33u) << "128 bits as hex after the slash";
  server_->stop();
  EXPECT_EQ(server_->base(), std::nullopt);
  EXPECT_FALSE(platform::connect_loopback(port_, platform::Deadline::after(5s)).has_value());
  ASSERT_TRUE(server_->start(scope_).has_value());
  EXPECT_NE(*server_->base(), first);
  EXPECT_TRUE(server_->base()->starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace storloom::audio
