// The probe's client against raw-socket servers on port 0: each case scripts what the server
// writes (and whether it closes), and the reply the client makes of it.
#include "plugins/program_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "platform/loopback.h"

namespace storloom::plugins::process {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request (head and Content-Length body), then writes each
// piece with `pause` between, and closes unless told to hold the connection.
class RawServer {
 public:
  // Port 0 lets the system choose a free port. The listener exists before the thread starts, so
  // port() can be used at once and a client that connects early waits to be accepted.
  RawServer(std::vector<std::string> pieces, std::chrono::milliseconds pause, bool hold)
      : listener_(*platform::listen_loopback(0)) {
    thread_ = std::thread([this, pieces = std::move(pieces), pause, hold] {
      auto accepted = listener_.accept(10s);
      if (!accepted || !*accepted) return;
      platform::LoopbackSocket socket = std::move(**accepted);
      const auto deadline = platform::Deadline::after(10s);
      char buffer[4096];
      // The head must be complete before its length is looked up, and the order of the two
      // conditions sees to that. After that the loop wants the head, the 4 bytes of the empty line
      // and the body: for the POST probe, 15 bytes more.
      while (request_.find("\r\n\r\n") == std::string::npos ||
             request_.size() < request_.find("\r\n\r\n") + 4 + body_length()) {
        auto got = socket.read_some(buffer, deadline);
        // An error, the deadline or the client's close ends the reading, but the pieces are still
        // written.
        if (!got || *got == 0) break;
        request_.append(buffer, *got);
      }
      for (const std::string& piece : pieces) {
        // Looked at before each piece, so a long script ends soon after the client has given up.
        // Without it the trickle case would hold up the destructor for most of its 10 seconds.
        if (stop_) return;
        if (!socket.write_all(piece, deadline)) return;
        std::this_thread::sleep_for(pause);
      }
      // Leaving the lambda destroys the socket, so a held connection needs the thread to stay here
      // until stop_ is set. In such a case the client cannot rely on a close to find the end of
      // the reply.
      if (hold) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      }
    });
  }
  // The thread uses the members, and destroying a std::thread that is still joinable ends the
  // process, so it is joined here.
  ~RawServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // Joining first makes request_ complete and readable without a lock. The empty thread put in its
  // place keeps thread_ joinable for the destructor, and for a second call. Call it after the
  // exchange: stop_ does not cut short the wait for a connection.
  std::string request() {
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  // Looks for the exact spelling that the client sends; the name with its colon and space is 16
  // characters. A request without the header counts as having no body.
  std::size_t body_length() const {
    const auto at = request_.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
  }
  platform::LoopbackListener listener_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A status of 0 with an empty body is the expected reply wherever the server's bytes make no valid
// answer, or none in time.
struct Case {
  const char* what;
  std::vector<std::string> pieces;
  bool hold;  // the server keeps the connection open after its last piece
  LoopbackReply expected;
};

TEST(ProgramClient, RepliesAsTheServerWroteThem) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Where `hold` is true, the reply has to end by its length, its last chunk or the time limit;
  // where it is false, the close can end it. For instance, "5x" is passed over and "+3" is taken,
  // which leaves "abc" of "abcdef". 65536 is one more than 16 bits can hold, and the lone byte FF
  // comes back as the three bytes of U+FFFD.
  const Case cases[] = {
      {"no length, ended by close",
       {ok + "X-A: b\r\n\r\nall of", " it"},
       false,
       {200, "all of it"}},
      {"a length of 5 before ten bytes",
       {ok + "content-LENGTH: 5\r\n\r\n0123456789"},
       true,
       {200, "01234"}},
      {"an unparsable length is passed over",
       {ok + "Content-Length: 5x\r\nContent-Length: +3\r\n\r\nabcdef"},
       true,
       {200, "abc"}},
      {"a length larger than what came",
       {ok + "Content-Length: 100\r\n\r\nabc"},
       false,
       {200, "abc"}},
      {"chunked",
       {ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\n\r\n"},
       true,
       {200, "hello"}},
      {"a chunk extension",
       {ok + "transfer-encoding: gzip, chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\n\r\n"},
       true,
       {200, "hello"}},
      {"eight hexadecimal digits",
       {ok + "Transfer-Encoding: chunked\r\n\r\n00000005\r\nhello\r\n0\r\n\r\n"},
       true,
       {200, "hello"}},
      {"nine hexadecimal digits",
       {ok + "Transfer-Encoding: chunked\r\n\r\n000000005\r\nhello\r\n0\r\n\r\n"},
       true,
       {0, ""}},
      {"a chunk without its line end",
       {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n"},
       true,
       {0, ""}},
      {"chunking cut by the close",
       {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"},
       false,
       {0, ""}},
      {"an HTTP/1.0 405", {"HTTP/1.0 405 Method Not Allowed\r\n\r\n"}, false, {405, ""}},
      {"a first word without HTTP/",
       {"HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       false,
       {0, ""}},
      {"a status that is no number",
       {"HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n"},
       false,
       {0, ""}},
      {"a status past 16 bits", {"HTTP/1.1 65536 OK\r\nContent-Length: 0\r\n\r\n"}, false, {0, ""}},
      {"a head without its empty line", {ok + "Content-Length: 0\r\n"}, false, {0, ""}},
      {"bytes that are not UTF-8", {ok + "\r\nA\xff"}, false, {200, "A\xef\xbf\xbd"}},
      {"a server that never writes", {}, true, {0, ""}},
      {"a server trickling a byte at a time", std::vector<std::string>(200, "H"), true, {0, ""}},
  };
  // Short times, so that the silent and the trickling server cost the test little.
  const ExchangeTimes times{200ms, 600ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 50 ms pause is for the trickle alone: 200 pieces take about 10 seconds. A client that
    // began its time limit anew with each byte would stay past the 8 seconds allowed below.
    RawServer server(c.pieces, c.pieces.size() > 50 ? 50ms : 5ms, c.hold);
    const auto began = std::chrono::steady_clock::now();
    auto reply = exchange(server.port(), "GET", false, times);
    // A reply that makes no sense still gives a value; an empty optional is kept for no connection
    // at all.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.expected);
    // The reply's deadline covers the whole reply, a trickle included.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  }
}

TEST(ProgramClient, SendsTheProbesByteForByte) {
  {
    RawServer server({"HTTP/1.1 200 OK\r\n\r\n"}, 0ms, false);
    ASSERT_TRUE(exchange(server.port(), "GET", false));
    EXPECT_EQ(server.request(),
              "GET /storloom HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
  // A new server, since each one accepts a single connection.
  RawServer server({"HTTP/1.1 401 No\r\n\r\n"}, 0ms, false);
  auto reply = exchange(server.port(), "POST", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(server.request(),
            "POST /storloom HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                "Content-Length: 15\r\n\r\n{\"kind\":\"poll\"}");
}

TEST(ProgramClient, NothingListeningIsNoConnection) {
  // The listener is gone when the inner block ends, which leaves a port number that was free a
  // moment ago and that nothing listens on.
  std::uint16_t port = 0;
  {
    auto listener = platform::listen_loopback(0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  EXPECT_EQ(exchange(port, "GET", false), std::nullopt);
}

// Text that could still become valid with more bytes is incomplete, such as a lone "3" without its
// line end. Text that no further byte can mend is invalid, such as 65 digits or "zz". The trailer
// after the last chunk does not reach the result.
TEST(ProgramClient, ChunkedDecodingStopsAtTheLastChunk) {
  EXPECT_EQ(std::get<std::string>(decode_chunked("3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n")),
            "abcde");
  EXPECT_TRUE(std::holds_alternative<ChunkedIncomplete>(decode_chunked("3\r\nabc\r\n")));
  EXPECT_TRUE(std::holds_alternative<ChunkedIncomplete>(decode_chunked("3")));
  EXPECT_TRUE(std::holds_alternative<ChunkedInvalid>(decode_chunked(std::string(65, '1'))));
  EXPECT_TRUE(std::holds_alternative<ChunkedInvalid>(decode_chunked("zz\r\nabc\r\n")));
  EXPECT_TRUE(std::holds_alternative<ChunkedInvalid>(decode_chunked("\xff\r\n")));
  // Spaces around the header's name and the case of its value do not matter, and "x-CHUNKED"
  // counts as well. The name itself must match whole, as the next line shows.
  EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\n Transfer-Encoding : x-CHUNKED"));
  EXPECT_FALSE(is_chunked("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked"));
}

}  // namespace
}  // namespace storloom::plugins::process
