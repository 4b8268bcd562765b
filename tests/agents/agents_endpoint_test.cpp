// The AI agents endpoint on real loopback sockets: what it refuses and how, byte for byte, and
// requests handed to the window and answered.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "agents/http.h"
#include "agents/keys.h"
#include "agents/store.h"
#include "agents_client.h"
#include "fmt/format.h"
#include "platform/loopback.h"
#include "support/log_capture.h"

namespace storloom {
namespace {

using json::Value;
using testing::AgentsCore;
using testing::http_exchange;
using testing::refusal_bytes;

// Drives the running endpoint as a raw client would: requests go over a socket as written-out
// bytes, and the reply is compared as one string, status line and headers included. The first test
// sends what must be turned away, then checks that neither the window nor the log heard of it. The
// next ones play the window: a request arrives with an id and a body, and the answer given under
// that id travels back to the client. Where the client blocks for that answer, it runs on a second
// thread. The last test maps system errors to text without a socket.
TEST(AgentsEndpoint, RefusalsByteForByteWithNothingSentToTheWindowOrLogged) {
  // Capturing begins before the core is built, so lines logged during start-up are searched at the
  // end as well.
  testing::LogCapture log;
  AgentsCore agents;
  const std::uint16_t port = agents.port;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string key = "Authorization: Bearer " + agents.secret + "\r\n";
  // Malformed heads share this one text, whatever part of the head is wrong, so the table below
  // can't tell by the answer which rule was broken; the trace name does that.
  const std::string bad =
      refusal_bytes(400, "Bad Request", -32000, "StorLoom did not understand that request.");
  // A missing, badly written or unknown key gets this same answer, so a client can't learn from it
  // which of the three it was.
  const std::string unknown_key =
      refusal_bytes(401, "Unauthorized", -32001,
                    "StorLoom does not know this key. Make a new one in Settings, AI agents.",
                    "WWW-Authenticate: Bearer");
  // The text names the port the listener really got, so it can be built only once the port is
  // known.
  const std::string wrong_host = refusal_bytes(
      403, "Forbidden", -32001,
      fmt::format("StorLoom answers only requests addressed to 127.0.0.1:{} or localhost:{}.", port,
                  port));
  const std::string web_page =
      refusal_bytes(403, "Forbidden", -32001, "StorLoom does not answer requests from web pages.");
  // This answer also marks progress: the length is looked at after the key, so a 411 proves that
  // the key in the same request was accepted.
  const std::string no_length = refusal_bytes(411, "Length Required", -32000,
                                              "Send the message with a Content-Length header.");
  const std::string too_large =
      refusal_bytes(413, "Content Too Large", -32000, "That message is too large for StorLoom.");
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
    // Needed where the request is incomplete: without the end of the stream the endpoint would go
    // on waiting for the missing bytes instead of answering at once.
    bool shut = false;  // end the sending side after the request
  };
  // Some rows show the order of the checks. "/mcp/x?y" carries no key and still gets 404, so the
  // path is judged before the key. The rows named "passes" leave the key out on purpose: a 401
  // there means that the Host or Origin was accepted and the next check was reached. The body
  // limit is 8 * 1024 * 1024 = 8388608 bytes, so 8388609 is the first length refused, and a length
  // of 23 digits must count as too large rather than wrap round to a small number.
  const std::vector<Case> cases = {
      {"GET", "GET /mcp HTTP/1.1\r\n" + host + key + "\r\n",
       refusal_bytes(405, "Method Not Allowed", -32000, "Send messages to StorLoom with POST.",
                     "Allow: POST")},
      {"method compared exactly", "post /mcp HTTP/1.1\r\n" + host + key + "\r\n",
       refusal_bytes(405, "Method Not Allowed", -32000, "Send messages to StorLoom with POST.",
                     "Allow: POST")},
      {"other path", "POST /other HTTP/1.1\r\n" + host + key + "\r\n",
       refusal_bytes(404, "Not Found", -32000, "StorLoom answers AI agents at /mcp only.")},
      {"path with a prefix", "POST /mcp/x?y HTTP/1.1\r\n" + host + "\r\n",
       refusal_bytes(404, "Not Found", -32000, "StorLoom answers AI agents at /mcp only.")},
      {"no Host", "POST /mcp HTTP/1.1\r\n" + key + "\r\n", bad},
      {"Host twice", "POST /mcp HTTP/1.1\r\n" + host + host + key + "\r\n", bad},
      {"Host without port", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + "\r\n", wrong_host},
      {"Host with another port",
       fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}0\r\n", port) + key + "\r\n",
       wrong_host},
      {"Host by prefix",
       fmt::format("POST /mcp HTTP/1.1\r\nHost: localhost:{}.evil.example\r\n", port) + key +
           "\r\n",
       wrong_host},
      {"LOCALHOST passes", fmt::format("POST /mcp HTTP/1.1\r\nHost: LOCALHOST:{}\r\n\r\n", port),
       unknown_key},
      {"Origin null", "POST /mcp HTTP/1.1\r\n" + host + "Origin: null\r\n" + key + "\r\n",
       web_page},
      {"Origin https",
       fmt::format("POST /mcp HTTP/1.1\r\n{}Origin: https://127.0.0.1:{}\r\n", host, port) + key +
           "\r\n",
       web_page},
      {"Origin of a site",
       "POST /mcp HTTP/1.1\r\n" + host + "Origin: http://example.com\r\n" + key + "\r\n", web_page},
      {"loopback Origin passes",
       fmt::format("POST /mcp HTTP/1.1\r\n{}Origin: HTTP://localhost:{}\r\n\r\n", host, port),
       unknown_key},
      {"no key", "POST /mcp HTTP/1.1\r\n" + host + "\r\n", unknown_key},
      {"scheme only", "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer\r\n\r\n",
       unknown_key},
      {"no space",
       "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer" + agents.secret + "\r\n\r\n",
       unknown_key},
      {"other scheme",
       "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Basic " + agents.secret + "\r\n\r\n",
       unknown_key},
      {"unknown key",
       "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer slm_wrongwrongwrong\r\n\r\n",
       unknown_key},
      {"key twice", "POST /mcp HTTP/1.1\r\n" + host + key + key + "\r\n", bad},
      {"lower-case scheme and two spaces pass",
       "POST /mcp HTTP/1.1\r\n" + host + "Authorization: bearer  " + agents.secret + "\r\n\r\n",
       no_length},
      {"chunked", "POST /mcp HTTP/1.1\r\n" + host + key + "Transfer-Encoding: chunked\r\n\r\n",
       no_length},
      {"Content-Length not digits",
       "POST /mcp HTTP/1.1\r\n" + host + key + "Content-Length: 1a\r\n\r\n", bad},
      {"Content-Length negative",
       "POST /mcp HTTP/1.1\r\n" + host + key + "Content-Length: -1\r\n\r\n", bad},
      {"Content-Length empty", "POST /mcp HTTP/1.1\r\n" + host + key + "Content-Length:\r\n\r\n",
       bad},
      {"Content-Length twice",
       "POST /mcp HTTP/1.1\r\n" + host + key + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n",
       bad},
      {"one byte over 8 MiB, before any body",
       "POST /mcp HTTP/1.1\r\n" + host + key + "Content-Length: 8388609\r\n\r\n", too_large},
      {"past 64 bits",
       "POST /mcp HTTP/1.1\r\n" + host + key + "Content-Length: 99999999999999999999999\r\n\r\n",
       too_large},
      {"cut short",
       [&] {
         // The body is 17 bytes and Content-Length says so, but 5 are cut off: 12 arrive, then the
         // stream ends.
         const std::string full = agents.post("{\"jsonrpc\":\"2.0\"}");
         return full.substr(0, full.size() - 5);
       }(),
       refusal_bytes(400, "Bad Request", -32000, "That message was cut short."), true},
      {"body not UTF-8", agents.post("{\"a\":\"\xC0\xAF\"}"),
       refusal_bytes(400, "Bad Request", -32000,
                     "StorLoom reads messages as UTF-8 text, and this one is not.")},
      {"request line of two parts", "POST /mcp\r\n" + host + key + "\r\n", bad},
      {"request line of four parts", "POST /mcp HTTP/1.1 x\r\n" + host + key + "\r\n", bad},
      {"double space", "POST  /mcp HTTP/1.1\r\n" + host + key + "\r\n", bad},
      {"target not a path", "POST mcp HTTP/1.1\r\n" + host + key + "\r\n", bad},
      {"version", "POST /mcp HTTP/2\r\n" + host + key + "\r\n", bad},
      {"folded header", "POST /mcp HTTP/1.1\r\n" + host + " folded\r\n" + key + "\r\n", bad},
      {"header without colon", "POST /mcp HTTP/1.1\r\n" + host + "Nothing\r\n" + key + "\r\n", bad},
      {"space in a name", "POST /mcp HTTP/1.1\r\n" + host + "X Y: 1\r\n" + key + "\r\n", bad},
      {"control in a name", "POST /mcp HTTP/1.1\r\n" + host + "X\x01Y: 1\r\n" + key + "\r\n", bad},
      {"empty name", "POST /mcp HTTP/1.1\r\n" + host + ": 1\r\n" + key + "\r\n", bad},
      {"head not UTF-8", "POST /mcp HTTP/1.1\r\n" + host + "X: \xFF\r\n" + key + "\r\n", bad},
      {"head too long",
       "POST /mcp HTTP/1.1\r\n" + host + "X: " + std::string(16400, 'a') + "\r\n\r\n", bad},
      {"head ends before its blank line", "POST /mcp HTTP/1.1\r\n" + host, bad, true},
      {"nothing sent", "", "", true},
  };
  // One listener serves the whole table, so a refusal must also leave it able to take the next
  // connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http_exchange(port, c.request, c.shut), c.answer);
  }

  // A known key of a project that was switched off in the file meanwhile.
  auto store = agents::store::settings_path(agents.agents(), agents.core.app()).value();
  // Writes through the store and not through the command, so the listener is not stopped. The 403
  // below shows that the switch is looked up again for a request and not remembered from the
  // start.
  ASSERT_TRUE(agents::set_enabled(*store, "proj-1", false).has_value());
  EXPECT_EQ(http_exchange(port, agents.post("{}")),
            refusal_bytes(
                403, "Forbidden", -32001,
                "AI agents are turned off for this project. Turn them on in Settings, AI agents."));

  // The event that hands a request to the window must not occur for a single refused row.
  for (const auto& event : agents.core.events().events()) {
    EXPECT_NE(event.name, "storloom://agents-request") << event.payload;
  }
  for (const std::string& line : log.lines()) {
    // The first four characters, "slm_", are left out of the search, so a line that held the
    // secret without them would be found too.
    EXPECT_EQ(line.find(agents.secret.substr(4)), std::string::npos) << line;
    EXPECT_EQ(line.find("slm_wrong"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
}

TEST(AgentsEndpoint, TheWindowsAnswerIsSentBackByteForByte) {
  AgentsCore agents;
  // Two bytes are kept back for the quotes around the text, which bring the body to exactly
  // 8388608 bytes, the largest accepted length.
  const std::string largest(8388608 - 2, 'x');
  struct Case {
    const char* what;
    std::string request;
    std::string body;                   // as the window receives it
    std::optional<std::string> answer;  // the window's
  };
  // Holds a raw two-byte character and an escaped line break. Parsing and writing the answer anew
  // could change either spelling, which the byte comparison would show.
  const std::string answer_text =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"\xC3\xA9\\n\"}}";
  const std::vector<Case> cases = {
      {"answer", agents.post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}"),
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", answer_text},
      {"notification", agents.post("{\"jsonrpc\":\"2.0\",\"method\":\"n\"}"),
       "{\"jsonrpc\":\"2.0\",\"method\":\"n\"}", std::nullopt},
      {"query string, Expect and bytes past the length",
       [&] {
         std::string request =
             agents.post("{}", "Expect: 100-continue\r\nOrigin: http://127.0.0.1:" +
                                   std::to_string(agents.port) + "\r\n");
         // Only the target grows; the Content-Length stays 2. The window must therefore get "{}",
         // with neither the query nor the "trailing" bytes added below.
         request.replace(request.find("/mcp"), 4, "/mcp?session=1");
         return request + "trailing";
       }(),
       "{}", "[]"},
      {"the largest body", agents.post("\"" + largest + "\""), "\"" + largest + "\"", "1"},
  };
  // The list of requests grows over the whole test, so the count to wait for rises by one a case.
  // A request handed over twice would make the size check fail.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The exchange blocks until the reply is in, while this thread has to act as the window.
    // Calling get() before answer() would hang until the listener gave up waiting.
    auto reply =
        std::async(std::launch::async, [&] { return http_exchange(agents.port, c.request); });
    auto requests = agents.await_requests(++seen);
    ASSERT_EQ(requests.size(), seen);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of up to 8 MiB.
    EXPECT_TRUE(requests.back().second == c.body);
    agents.answer(requests.back().first, c.answer);
    EXPECT_EQ(reply.get(), testing::served_bytes(c.answer));
  }
}

TEST(AgentsEndpoint, AnExpectationGetsItsInterimAnswerBeforeTheBodyIsSent) {
  AgentsCore agents;
  // The capital C in "100-Continue" shows that the expectation is matched without regard to case.
  const std::string full = agents.post("{\"a\":1}", "Expect: 100-Continue\r\n");
  // The body {"a":1} is 7 bytes long and stands last, so this leaves the head with its closing
  // blank line.
  const std::string head = full.substr(0, full.size() - 7);
  auto socket = platform::connect_loopback(agents.port, platform::Deadline::never()).value();
  // One deadline covers the reads and writes that follow, so a missing interim answer fails the
  // test instead of hanging it.
  const auto deadline = platform::Deadline::after(std::chrono::seconds(60));
  ASSERT_TRUE(socket.write_all(head, deadline).has_value());
  std::string interim;
  char chunk[256];
  // A stream may deliver the answer in pieces, so reading goes on until the blank line. Zero bytes
  // would mean that the endpoint closed the connection early.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    auto n = socket.read_some(chunk, deadline);
    ASSERT_TRUE(n.has_value() && *n > 0);
    interim.append(chunk, *n);
  }
  // Equality, not a prefix match: nothing beyond the interim answer may arrive while the body is
  // still held back.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(socket.write_all("{\"a\":1}", deadline).has_value());
  auto requests = agents.await_requests(1);
  EXPECT_EQ(requests.at(0).second, "{\"a\":1}");
  // Releases the thread that waits for the window; the final reply is not read here.
  agents.answer(requests.at(0).first, std::nullopt);
}

TEST(AgentsEndpoint, AFailingEventSenderAnswers503AndLeavesNothingWaiting) {
  // The second argument keeps the core from listening yet, so the sender can be replaced before a
  // connection thread could be using it.
  AgentsCore agents({}, false);
  agents.agents().event_sender = [](const std::string&, const std::string&) { return false; };
  agents.listen(true);
  EXPECT_EQ(http_exchange(agents.port, agents.post("{}")),
            refusal_bytes(503, "Service Unavailable", -32000,
                          "StorLoom could not pass that message to its window."));
  // A request is registered as waiting before its event is sent, so a failed send has to take it
  // out again. Otherwise it would hold its place although no answer can come.
  EXPECT_EQ(agents.agents().pending->waiting_count(), 0u);
}

TEST(AgentsEndpoint, ProblemsOfListeningByTheSystemsError) {
  struct Case {
    std::errc error;
    const char* problem;
  };
  // Two errors have a wording of their own. The last two rows stand for the rest, which share one
  // general text with the port filled in.
  const Case cases[] = {
      {std::errc::permission_denied, "StorLoom is not allowed to use port 7343 on this Mac."},
      {std::errc::address_in_use, "Another program on this Mac is using port 7343."},
      {std::errc::address_not_available, "StorLoom could not listen for AI agents on port 7343."},
      {std::errc::too_many_files_open, "StorLoom could not listen for AI agents on port 7343."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agents::http::listen_problem(std::make_error_code(c.error), 7343), c.problem);
  }
}

}  // namespace
}  // namespace storloom
