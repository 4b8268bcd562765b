// The AI agents listener's life (start, stop, the port, a restart) and its limits against slow
// and many peers, on real loopback sockets with shortened times. Bounds on waits are generous:
// they only tell "freed within its budget" from "held for good".
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/keys.h"
#include "agents/listener.h"
#include "agents/store.h"
#include "agents_client.h"
#include "fs/clock.h"
#include "platform/loopback.h"
#include "support/temp_dir.h"

namespace storloom {
namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AgentsCore;
using testing::http_exchange;
using testing::refusal_bytes;

// Starts and stops the listener in the ways the program can and checks what clients and the port
// see of it. Most waits end in one of three ways: the window answers, a shortened time-out runs
// out, or a stop ends the request with the answer below. Waiting requests have ids made of a
// generation, which a new start raises, and a counter, so tests can tell a restart from a listener
// left running. The last test leaves the sockets out and checks the order between a stop and a
// request being sent.
const std::string kNoProject =
    refusal_bytes(503, "Service Unavailable", -32000, "StorLoom has no project open.");

Value parse(const std::string& text) { return json::parse_strict(text).value(); }

bool refuses_connections(std::uint16_t port) {
  auto socket = platform::connect_loopback(port, platform::Deadline::after(seconds(10)));
  // A time-out does not count as refused: the port must be closed, not merely slow to accept.
  return !socket && socket.error() == std::errc::connection_refused;
}

// Polls until a new request on the port is served by a free thread (404 for /x) rather than
// refused as one too many; false when that does not happen within 30 s.
bool a_thread_frees_up(std::uint16_t port) {
  // Needs no key and never reaches the window, because the path is refused first. A busy listener
  // answers 503 instead, which is what the loop waits to see end.
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const auto give_up = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (http_exchange(port, request).starts_with("HTTP/1.1 404 ")) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(AgentsListener, StartingTwiceKeepsTheFirst) {
  AgentsCore agents;
  const std::uint16_t first = agents.port;
  // The port was chosen when the core was built. A second start that bound anew would show in the
  // address or in the ids below.
  Value again = agents.listen(true);
  EXPECT_EQ(again, (Value{{"listening", true},
                          {"address", "http://127.0.0.1:" + std::to_string(first) + "/mcp"}}));
  EXPECT_EQ(parse(agents.core.call("storloom_agents_settings").ok()),
            (Value{{"enabled", true}, {"listening", true}}));
  auto reply =
      std::async(std::launch::async, [&] { return http_exchange(first, agents.post("{}")); });
  // Generation 1, counter 0: the second start did not begin a new generation.
  EXPECT_EQ(agents.await_requests(1).at(0).first, "1-0");
  agents.answer("1-0", "{}");
  EXPECT_EQ(reply.get(), testing::served_bytes("{}"));
}

TEST(AgentsListener, SwitchedOffRefusesToListenAndStopsARunningListener) {
  AgentsCore agents;
  const std::uint16_t port = agents.port;
  auto store = agents::store::settings_path(agents.agents(), agents.core.app()).value();
  // Changes the file without telling the listener, which is still running at this point. The
  // listen command below has to notice the switch, refuse and stop it.
  ASSERT_TRUE(agents::set_enabled(*store, "proj-1", false).has_value());
  EXPECT_EQ(agents.core.call("storloom_agents_listen", Value{{"on", true}}).error(),
            (Value{{"reason", "unavailable"},
                   {"subsystem", "agents.off"},
                   {"message",
                    "AI agents are turned off for this project. Turn them on in Settings, AI "
                    "agents."}}));
  EXPECT_TRUE(refuses_connections(port));
}

TEST(AgentsListener, APortHeldElsewhereIsAProblemAndALaterStartBinds) {
  AgentsCore agents({}, false);
  // Port 0 lets the system pick a free one, which is then held so that the listener can't have it.
  auto holder = platform::listen_loopback(0);
  ASSERT_TRUE(holder.has_value());
  const std::uint16_t port = holder->port();
  agents.agents().config.port = port;
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // A taken port is not an error of the command: the call succeeds and reports the problem beside
  // the address it tried.
  EXPECT_EQ(agents.listen(true), (Value{{"listening", false},
                                        {"address", address},
                                        {"problem", "Another program on this Mac is using port " +
                                                        std::to_string(port) + "."}}));
  EXPECT_EQ(parse(agents.core.call("storloom_agents_settings").ok())["listening"], false);
  // Assigning an error destroys the listening socket held in the result and so closes it.
  holder = std::unexpected(std::error_code());  // the other program lets go
  EXPECT_EQ(agents.listen(true), (Value{{"listening", true}, {"address", address}}));
  // A live listener still refuses a second bind of its port.
  EXPECT_EQ(platform::listen_loopback(port).error(), std::errc::address_in_use);
}

TEST(AgentsListener, ARestartRightAfterAServedRequestBindsTheSamePort) {
  AgentsCore agents({}, false);
  // The probe finds a free port and closes it at the end of its block. A fixed number is needed
  // because port 0 could give another one at the restart.
  std::uint16_t port;
  {
    auto probe = platform::listen_loopback(0);
    ASSERT_TRUE(probe.has_value());
    port = probe->port();
  }
  agents.agents().config.port = port;
  ASSERT_EQ(agents.listen(true)["listening"], true);
  // A connection that was really served may leave the port in TIME_WAIT, where a plain bind can
  // fail with "address in use". Without this request the restart below would prove little.
  auto reply =
      std::async(std::launch::async, [&] { return http_exchange(port, agents.post("{}")); });
  agents.answer(agents.await_requests(1).at(0).first, "{}");
  EXPECT_EQ(reply.get(), testing::served_bytes("{}"));
  EXPECT_EQ(agents.listen(false),
            (Value{{"listening", false},
                   {"address", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}}));
  EXPECT_EQ(agents.listen(true)["listening"], true);
  // A new generation: its ids begin "2-" and the counter goes on.
  auto again =
      std::async(std::launch::async, [&] { return http_exchange(port, agents.post("[]")); });
  EXPECT_EQ(agents.await_requests(2).at(1).first, "2-1");
  agents.answer("2-1", std::nullopt);
  EXPECT_EQ(again.get(), testing::served_bytes(std::nullopt));
}

TEST(AgentsListener, StoppingAnswersEveryWaitingRequestAtOnceAndClosesThePort) {
  struct Case {
    const char* what;
    std::function<void(AgentsCore&)> stop;
  };
  const Case cases[] = {
      {"listen off", [](AgentsCore& a) { a.listen(false); }},
      {"switch off",
       [](AgentsCore& a) {
         // The command, unlike the store's function of the same purpose, also stops the running
         // listener.
         a.core.call("storloom_agents_set_enabled", Value{{"enabled", false}}).ok();
       }},
      {"close the project", [](AgentsCore& a) { a.core.call("storloom_close_project").ok(); }},
      {"exit hooks", [](AgentsCore& a) { agents::stop_listener(a.core.app()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentsCore agents;  // the default answer wait of 120 s
    // Declared after the core, so on an early exit the futures are destroyed first and wait for
    // their threads while the core still exists.
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 3; ++i) {
      replies.push_back(std::async(std::launch::async,
                                   [&] { return http_exchange(agents.port, agents.post("{}")); }));
    }
    // The stop must find the three requests waiting for the window; one still being read would
    // test something else.
    agents.await_requests(3);
    c.stop(agents);
    for (auto& reply : replies) {
      // 60 s is half the answer wait of 120 s, so a reply within it comes from the stop and not
      // from a time-out.
      ASSERT_EQ(reply.wait_for(seconds(60)), std::future_status::ready);
      EXPECT_EQ(reply.get(), kNoProject);
    }
    EXPECT_EQ(agents.agents().pending->waiting_count(), 0u);
    EXPECT_TRUE(refuses_connections(agents.port));
    // A late answer to a stopped request changes nothing.
    agents.answer("1-0", "{}");
  }
}

TEST(AgentsListener, ThirtyThirdConnectionIsRefusedAtOnceWhileThirtyTwoWait) {
  AgentsCore agents;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 32; ++i) {
    replies.push_back(std::async(std::launch::async,
                                 [&] { return http_exchange(agents.port, agents.post("{}")); }));
  }
  // Once 32 requests have reached the window, 32 threads are held, and the next connection is
  // certain to be the one too many.
  agents.await_requests(32);
  // The request is valid and has a good key, so the number of connections is the reason for the
  // refusal.
  EXPECT_EQ(http_exchange(agents.port, agents.post("{}")),
            refusal_bytes(503, "Service Unavailable", -32000,
                          "StorLoom is answering too many requests. Try again in a moment."));
  // Ends the 32 waits at once instead of letting them run to their time-out.
  agents.listen(false);
  for (auto& reply : replies) EXPECT_EQ(reply.get(), kNoProject);
}

TEST(AgentsListener, NoAnswerInTimeIs504AndTheLateAnswerIsDropped) {
  AgentsCore agents([](agents::ListenerConfig& config) { config.answer_wait = milliseconds(300); });
  EXPECT_EQ(http_exchange(agents.port, agents.post("{}")),
            refusal_bytes(504, "Gateway Timeout", -32000, "StorLoom took too long to answer."));
  // The request was recorded when it was handed over, so its id can still be read although the
  // client has already had its 504.
  agents.answer(agents.await_requests(1).at(0).first, "{}");
  EXPECT_EQ(agents.agents().pending->waiting_count(), 0u);
}

TEST(AgentsListener, SlowHeadsAre408) {
  const std::string timed_out = refusal_bytes(
      408, "Request Timeout", -32000, "StorLoom stopped waiting for the rest of that message.");
  {
    // A byte every 50 ms never lets one read time out; the request's deadline ends it.
    AgentsCore agents(
        [](agents::ListenerConfig& config) { config.request_deadline = milliseconds(500); });
    auto socket = platform::connect_loopback(agents.port, platform::Deadline::never()).value();
    const std::string request = agents.post("{}");
    std::string received;
    char chunk[4096];
    // With a pause of 50 ms after each byte, about ten bytes are in when the 500 ms are over, long
    // before the request is complete. A failed write is ignored because the listener may have
    // closed by then.
    for (std::size_t i = 0; i < request.size(); ++i) {
      (void)socket.write_all(request.substr(i, 1), platform::Deadline::after(seconds(5)));
      // Serves as the pause and as the check for an early answer: it returns after 50 ms or as
      // soon as bytes arrive.
      auto n = socket.read_some(chunk, platform::Deadline::after(milliseconds(50)));
      if (n && *n > 0) {
        received.append(chunk, *n);
        break;
      }
      // Reaching the last byte would mean that the deadline did not act.
      ASSERT_LT(i, request.size() - 1) << "the whole request went in";
    }
    // The answer may come in pieces, so the rest is read until the listener closes the connection.
    for (;;) {
      auto n = socket.read_some(chunk, platform::Deadline::after(seconds(30)));
      if (!n || *n == 0) break;
      received.append(chunk, *n);
    }
    EXPECT_EQ(received, timed_out);
  }
  {
    // A peer that goes silent mid-body: one read's time-out.
    AgentsCore agents(
        [](agents::ListenerConfig& config) { config.read_timeout = milliseconds(300); });
    const std::string request = agents.post("{\"a\":1}");
    // 4 of the 7 body bytes arrive and the sending side stays open, so this is a 408. Had the
    // stream ended here, the answer would be that the message was cut short.
    EXPECT_EQ(http_exchange(agents.port, request.substr(0, request.size() - 3)), timed_out);
  }
}

TEST(AgentsListener, SlowPeersAfterTheAnswerFreeTheirThreadWithinTheBudgets) {
  {
    // Keeps sending a byte every 20 ms after its answer: the discard stops at its budget.
    AgentsCore agents([](agents::ListenerConfig& config) {
      // With a single place, a 404 for the next client proves that this very connection has let go
      // of its thread.
      config.live_connections = 1;
      config.drain_budget = milliseconds(300);
    });
    auto socket = platform::connect_loopback(agents.port, platform::Deadline::never()).value();
    // Any refusal would do: what counts is how the listener treats the bytes sent after its
    // answer.
    ASSERT_TRUE(socket
                    .write_all("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                               platform::Deadline::after(seconds(5)))
                    .has_value());
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      // Ends on a failed write too, which happens once the listener has closed the connection.
      while (!done && socket.write_all("x", platform::Deadline::after(seconds(1)))) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    EXPECT_TRUE(a_thread_frees_up(agents.port));
    // Set before the join, or the loop could go on and the join would wait for it.
    done = true;
    trickle.join();
  }
  {
    // Reads its large answer a byte at a time: the write stops at its budget.
    AgentsCore agents([](agents::ListenerConfig& config) {
      config.live_connections = 1;
      config.write_budget = milliseconds(300);
      config.drain_budget = milliseconds(100);
    });
    auto socket = platform::connect_loopback(agents.port, platform::Deadline::never()).value();
    // A small receive buffer keeps the client's system from taking in much of the answer on its
    // own, so the listener's write really blocks.
    int small = 4096;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(socket.write_all(agents.post("{}"), platform::Deadline::after(seconds(5))));
    // 32 << 20 is 33554432 bytes, far more than the socket buffers are expected to hold.
    agents.answer(agents.await_requests(1).at(0).first, std::string(32 << 20, 'a'));
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char byte;
      while (!done) {
        // One byte and then 10 ms of rest is at most 100 bytes a second, so the full answer would
        // take over three days. Some progress is made throughout, so a limit on idle time alone
        // would not end the write.
        auto n = socket.read_some(std::span(&byte, 1), platform::Deadline::after(seconds(1)));
        if (n && *n == 0) break;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    EXPECT_TRUE(a_thread_frees_up(agents.port));
    done = true;
    reader.join();
  }
}

class SettableClock : public fs::WallClock {
 public:
  // Atomic because the test sets it while the listener's threads read it.
  std::atomic<std::int64_t> millis{1'700'000'000'000};
  timespec now() const override {
    // Read once, so the seconds and the nanoseconds come from the same moment even if the time is
    // changed in between.
    const std::int64_t at = millis.load();
    return {at / 1000, (at % 1000) * 1'000'000};
  }
};

TEST(AgentsListener, LastUseIsListedAtOnceAndWrittenAtMostOnceAMinute) {
  SettableClock clock;
  fs::ScopedWallClock pinned(clock);
  AgentsCore agents({}, false);
  // Requests end at once: what matters is the key check before the hand-over.
  agents.agents().event_sender = [](const std::string&, const std::string&) { return false; };
  agents.listen(true);
  auto store = agents::store::settings_path(agents.agents(), agents.core.app()).value();
  // Yields -1 for a key without a last use, which no time in this test can equal.
  auto listed = [&] {
    return parse(agents.core.call("storloom_agents_keys").ok())
        .at(0)
        .value("lastUsedAt", std::int64_t{-1});
  };
  auto in_file = [&] {
    // The listener's threads use the same store, so the file is read under its lock.
    std::lock_guard lock(store->lock);
    return agents::store::read_settings(*store)->projects.at("proj-1").keys.at(0).last_used_at;
  };
  const std::int64_t start = clock.millis;
  EXPECT_EQ(listed(), -1);
  struct Step {
    std::int64_t after;  // ms since start
    std::int64_t file;   // lastUsedAt in the file, ms since start
  };
  // Traced from the first write at 0: 30000 and 59999 are less than a minute later, so the file
  // keeps 0. 60000 is a full minute and is written. 61000 is 1000 ms after that write, so the file
  // stays at 60000.
  const Step steps[] = {{0, 0}, {30000, 0}, {59999, 0}, {60000, 60000}, {61000, 60000}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after);
    clock.millis = start + step.after;
    // The 503 comes from the failing sender, which is reached after the key check, so the use has
    // been noted by then.
    EXPECT_TRUE(http_exchange(agents.port, agents.post("{}")).starts_with("HTTP/1.1 503 "));
    // The listing shows the newest use even while the file still holds an older one.
    EXPECT_EQ(listed(), start + step.after);
    EXPECT_EQ(in_file(), start + step.file);
  }
}

TEST(AgentsListener, DroppingTheStateStopsItsListener) {
  testing::TempDir temp;
  std::uint16_t port;
  {
    agents::Agents agents;
    agents.config.port = 0;
    auto store = std::make_shared<agents::AgentStore>(temp.path() / "agents.json");
    auto started = agents::listener::start(agents, "p", store, {});
    ASSERT_TRUE(started.listening);
    // The port really bound, since 0 was asked for. It is copied out because the state ends with
    // this block.
    port = started.port;
  }
  EXPECT_TRUE(refuses_connections(port));
}

// A stop answers only once a request it ends is no longer on its way to the window: the window
// never hears of it after the stop (when another project may be open already).
TEST(AgentsListener, AStopWaitsForARequestOnItsWayToTheWindow) {
  testing::TempDir temp;
  auto pending = std::make_shared<agents::PendingRequests>();
  // Requests forwarded under this generation are the ones that the clear below ends.
  const std::uint64_t generation = pending->begin_generation();
  std::promise<void> sending;
  std::atomic<bool> stopped{false};
  std::atomic<bool> sent_after_the_stop{false};
  agents::AgentBridge bridge(
      "p", std::make_shared<agents::AgentStore>(temp.path() / "agents.json"), pending, generation,
      seconds(30), [&](const std::string&, const std::string&) {
        // Tells the test's thread that the request is inside the sender, which is the moment at
        // which the stop must come.
        sending.set_value();
        // Gives the stop a second to answer first, as it would if it did not wait.
        const auto give_up = std::chrono::steady_clock::now() + seconds(1);
        while (!stopped.load() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(milliseconds(5));
        }
        // True only if the stop returned while this call was still running, which is the order
        // ruled out here.
        sent_after_the_stop = stopped.load();
        return true;
      });
  auto forwarded = std::async(std::launch::async, [&] { return bridge.forward("{}"); });
  sending.get_future().wait();
  // Has to block until the sender returns. If it does, "stopped" is still false during the
  // sender's full second; if it did not, the flag would be set within that second and be seen.
  pending->clear();
  stopped = true;
  // The sender reported success, yet the stop wins: the request ends as having no project and does
  // not wait the 30 s for an answer.
  EXPECT_EQ(forwarded.get().kind, agents::AgentBridge::Forwarded::Kind::kNoProject);
  EXPECT_FALSE(sent_after_the_stop.load());
  EXPECT_EQ(pending->waiting_count(), 0u);
}

}  // namespace
}  // namespace storloom
