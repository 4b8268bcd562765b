// The takes' listener: serves the takes the window plays over HTTP on 127.0.0.1, because
// WebKitGTK's media player (GStreamer) streams and seeks an http: address but cannot load the
// core's "asset:" scheme.
//
// Every address is "http://127.0.0.1:PORT/TOKEN/<percent-encoded absolute path>?rev=<revision>":
// the token is 128 random bits drawn at start (compared in constant time); the path is the one
// the take's "asset:" address names, served only while the asset scope allows it, opened with no
// link followed; the revision is the fingerprint storloom_audio_stream_url answered, and the take
// is served only while its open descriptor still has it, so an address never plays a take
// changed on disk. GET and HEAD, one byte range at a time (206, 416 past the end), ETag the
// revision, Cache-Control no-store. A wrong token, another Host than 127.0.0.1:PORT, a path the
// scope refuses or a stale revision all get the same empty 404.
//
// One thread, "storloom-takes", polls the listener and every connection without blocking on any
// of them: a client that stops reading holds nothing but its own connection, which closes after
// `idle_timeout` without progress (waiting for the pace below counts as progress); a head must
// come whole within `head_timeout` and hold at most 16 KiB. Connections that have not shown the
// token yet, heads still to come among them, have `heads` places; those that showed it have
// `connections` places. A further one of either kind makes room by closing the one of its own
// kind that has gone longest without progress, so a program without the token never cuts a play.
// One request per connection ("Connection: close"). After a failed `accept` (no descriptor free,
// say), the listener waits a moment before it takes the next connection.
//
// The take is opened, and its body read, on that thread too: takes live in the project's folder,
// on a disk that answers at once. A take on a mount that stalls (a network share gone away)
// stalls every play until the system gives up on it.
//
// Each answer's body goes out at its first `burst` bytes of audio at once, with whatever of the
// take precedes its audio (a WAV's chunks before "data", an Ogg's header pages, an MP3's ID3v2
// tags), then at the take's pace at most (take_pace below): a few times the take's own bytes a
// second, as its headers give them. The headers are read on the listener's thread, within
// header_length's bound, once per file and revision (a few dozen are kept), not at every request
// or seek. WebKit's media loader reads a response as fast as it comes: the pace keeps it from
// running far ahead of the playing (what it has read is held no longer than the player needs
// it, as the window keeps no disk cache: shell/gtk/schemes.cpp). An open range ("bytes=N-") is
// answered to the end of the take, never in shorter parts: WebKit's player takes an answer's
// length for the rest of the take and stops where a shorter part ends.
//
// Thread-safe: start, stop and the getters may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "audio/decoder.h"
#include "framework/asset_scope.h"

namespace storloom::audio {

struct TakeServerConfig {
  int connections = 16;  // places of those that showed the token
  int heads = 16;        // places of those that did not (yet)
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::uint64_t burst = 2 * 1024 * 1024;  // of audio: what precedes the audio goes unpaced too
  // Bytes a second after the burst: `rate_multiple` times the take's own, at least `rate_floor`,
  // at most `rate`; `rate` for a take whose length its headers do not give. 0: no pace.
  std::uint64_t rate = 8 * 1024 * 1024;
  std::uint64_t rate_floor = 256 * 1024;
  std::uint64_t rate_multiple = 4;
};

// The pace, in bytes a second, of the body of a take `size` bytes long whose headers give
// `length` (header_length), as TakeServerConfig says: its own bytes a second are its bytes from
// where its audio begins over its length in seconds.
std::uint64_t take_pace(const TakeServerConfig& config, std::uint64_t size,
                        const std::optional<HeaderLength>& length);

class TakeServer {
 public:
  explicit TakeServer(TakeServerConfig config = {});
  ~TakeServer();
  TakeServer(const TakeServer&) = delete;
  TakeServer& operator=(const TakeServer&) = delete;

  // Listens on a port the system picks and serves what `scope` allows. Starting a running server
  // keeps it as it is.
  std::expected<void, std::error_code> start(std::shared_ptr<const framework::AssetScope> scope);
  // Closes the listener and every connection and joins the thread. Never fails.
  void stop();

  // "http://127.0.0.1:PORT" while running.
  std::optional<std::string> origin() const;
  // The origin and the token, "http://127.0.0.1:PORT/TOKEN", while running: the start of every
  // address this server answers.
  std::optional<std::string> base() const;

 private:
  struct Running;
  const TakeServerConfig config_;
  mutable std::mutex mutex_;
  std::unique_ptr<Running> running_;
};

}  // namespace storloom::audio
