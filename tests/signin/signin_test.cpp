// The sign-in listener's timed behaviour and its callback-scheme hand-over, with real loopback
// clients and a shortened pass and read budget. Bounds are generous: the tests run many at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/deadline.h"
#include "platform/loopback.h"
#include "shell/run_events.h"
#include "signin/listener.h"
#include "signin/wait.h"
#include "support/command_fixture.h"

namespace storloom::signin {
namespace {

using namespace std::chrono_literals;
using json::Value;
using platform::Deadline;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 20s;

struct SignIn {
  testing::CoreFixture core;
  signin::SignInListener& listener = *core.app().state<signin::SignInListener>();

  explicit SignIn(std::chrono::milliseconds budget = 5000ms) {
    listener.config.read_budget = budget;
  }

  std::uint16_t listen() {
    Value answer = *json::parse_strict(core.call("storloom_signin_listen").ok());
    const std::string uri = answer["redirectUri"].get<std::string>();
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_EQ(uri.substr(0, prefix.size()), prefix);
    EXPECT_EQ(uri.substr(uri.size() - 9), "/callback");
    return static_cast<std::uint16_t>(std::stoi(uri.substr(prefix.size())));
  }

  std::future<framework::Response> wait(Value args = Value::object()) {
    auto [handled, future] = core.start("storloom_signin_wait", std::move(args));
    EXPECT_TRUE(handled);
    return std::move(future);
  }

  // True once a running wait has taken the listener.
  bool wait_running() {
    std::lock_guard lock(listener.listener_lock);
    return !listener.socket;
  }
  std::optional<std::string> slot_target() {
    std::lock_guard lock(listener.sign_in_lock);
    return listener.slot.target;
  }
  bool slot_waiting() {
    std::lock_guard lock(listener.sign_in_lock);
    return listener.slot.waiting;
  }
  void open_urls(std::vector<std::string> urls) {
    shell::on_run_event(core.app(), shell::OpenedUrls{std::move(urls)});
  }
};

Value args(std::string_view text) { return *json::parse_strict(text); }

bool eventually(const std::function<bool()>& condition) {
  const auto give_up = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The response, or none when the future is not ready within the patience.
std::optional<framework::Response> settle(std::future<framework::Response>& future) {
  if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string subsystem_of(const std::optional<framework::Response>& response) {
  if (!response || *response) return "(answered)";
  return response->error().value("subsystem", "");
}

// Sends `request`, then reads the whole response until the server closes.
std::string exchange(std::uint16_t port, std::string_view request) {
  auto client = platform::connect_loopback(port, Deadline::after(kPatience));
  if (!client) return "connect failed: " + client.error().message();
  if (!client->write_all(request, Deadline::after(kPatience))) return "write failed";
  std::string response;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto n = client->read_some(buffer, Deadline::after(kPatience));
    if (!n || *n == 0) break;
    response.append(buffer.data(), *n);
  }
  return response;
}

std::string status_line(std::string_view response) {
  return std::string(response.substr(0, response.find("\r\n")));
}

bool refuses(std::uint16_t port) {
  auto client = platform::connect_loopback(port, Deadline::after(kPatience));
  return !client && client.error() == std::errc::connection_refused;
}

TEST(SignInWait, TimeOutsAtZeroAndNeverForTheLargestNumber) {
  SignIn s;
  const std::uint16_t port = s.listen();
  auto zero = s.wait(args(R"({"timeoutMs": 0})"));
  EXPECT_EQ(subsystem_of(settle(zero)), "signin.timeout");
  EXPECT_TRUE(refuses(port));
  auto again = s.wait();
  EXPECT_EQ(subsystem_of(settle(again)), "signin.listener");

  // Too large to add to the clock: no deadline, so the wait serves until it is cancelled.
  const std::uint16_t second = s.listen();
  auto forever = s.wait(args(R"({"timeoutMs": 9223372036854775807})"));
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));
  EXPECT_EQ(status_line(exchange(second, "GET /elsewhere HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(forever.wait_for(0ms), std::future_status::timeout);
  s.core.call("storloom_signin_cancel");
  EXPECT_EQ(subsystem_of(settle(forever)), "signin.cancelled");
  EXPECT_TRUE(refuses(second));
}

TEST(SignInWait, CancelAndANewListenEndTheRunningWait) {
  SignIn s;
  const std::uint16_t first = s.listen();
  auto cancelled = s.wait();
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));
  const auto asked = Clock::now();
  s.core.call("storloom_signin_cancel");
  EXPECT_EQ(subsystem_of(settle(cancelled)), "signin.cancelled");
  // Within a pass (50 ms) by design; the bound only keeps a loaded machine from failing it.
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_TRUE(refuses(first));

  // A listen during a wait stops it and leaves a fresh listener ready for the next wait.
  const std::uint16_t second = s.listen();
  auto replaced = s.wait();
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));
  const std::uint16_t third = s.listen();
  EXPECT_EQ(subsystem_of(settle(replaced)), "signin.cancelled");
  EXPECT_TRUE(refuses(second));
  auto served = s.wait();
  EXPECT_NE(status_line(exchange(third, "GET /callback?code=k&state=t HTTP/1.1\r\n\r\n")), "");
  auto answer = settle(served);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"code":"k","state":"t"})");
}

TEST(SignInWait, TwoListensInARowLeaveOnlyTheSecondAnswering) {
  SignIn s;
  const std::uint16_t first = s.listen();
  const std::uint16_t second = s.listen();
  EXPECT_TRUE(refuses(first));
  auto served = s.wait(args(R"({"expectedState": "t"})"));
  exchange(second, "GET /callback?code=k&state=t HTTP/1.1\r\n\r\n");
  auto answer = settle(served);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"code":"k","state":"t"})");
}

// One budget for all of a connection's reads: a client that trickles a byte at a time cannot
// hold the wait past its deadline.
TEST(SignInWait, ATricklingClientGetsOneBudgetInAll) {
  SignIn s(1500ms);
  const std::uint16_t port = s.listen();
  auto waiting = s.wait(args(R"({"timeoutMs": 500})"));
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));

  auto client = platform::connect_loopback(port, Deadline::after(kPatience));
  ASSERT_TRUE(client);
  const std::string request = "GET /callback?code=a&state=b HTTP/1.1\r\nHost: x\r\n";
  std::string response;
  std::size_t sent = 0;
  std::array<char, 4096> buffer{};
  const auto started = Clock::now();
  // A byte every 200 ms, until the listener answers or the request runs out.
  while (sent < request.size()) {
    if (!client->write_all(std::string_view(request).substr(sent, 1), Deadline::after(1s))) break;
    ++sent;
    auto n = client->read_some(buffer, Deadline::after(200ms));
    if (n && *n > 0) {
      response.append(buffer.data(), *n);
      break;
    }
    if (n) break;  // closed without an answer
  }
  for (;;) {
    auto n = client->read_some(buffer, Deadline::after(kPatience));
    if (!n || *n == 0) break;
    response.append(buffer.data(), *n);
  }
  EXPECT_EQ(status_line(response), "HTTP/1.1 404 Not Found");
  EXPECT_LT(sent, request.size()) << "the listener read past its budget";
  EXPECT_EQ(subsystem_of(settle(waiting)), "signin.timeout");
  EXPECT_GE(Clock::now() - started, 1s);
}

TEST(SignInWait, ASilentClientGetsNothingHereAfterTheBudget) {
  SignIn s(300ms);
  const std::uint16_t port = s.listen();
  auto waiting = s.wait();
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));
  EXPECT_EQ(status_line(exchange(port, "")), "HTTP/1.1 404 Not Found");
  // The wait goes on and still serves a real sign-in afterwards.
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(status_line(exchange(port, "GET /callback?code=c&state=d HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 200 OK");
  auto answer = settle(waiting);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"code":"c","state":"d"})");
}

TEST(SignInCallbackScheme, ARightStateEndsTheWaitAndAWrongOneIsDropped) {
  SignIn s;
  const std::uint16_t port = s.listen();
  auto waiting = s.wait(args(R"({"expectedState": "s"})"));
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));
  s.open_urls({"org.storloom.app://callback?code=wrong&state=x"});
  ASSERT_TRUE(eventually([&] { return !s.slot_target(); }));  // taken by the wait, dropped
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  s.open_urls({"org.storloom.app:callback?code=c%2B1&state=s"});
  auto answer = settle(waiting);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"code":"c+1","state":"s"})");
  // The ended wait emptied the slot and stopped accepting callbacks; none reached the window.
  EXPECT_FALSE(s.slot_waiting());
  s.open_urls({"org.storloom.app://callback?code=late&state=s"});
  EXPECT_FALSE(s.slot_target());
  EXPECT_TRUE(s.core.events().events().empty());
  EXPECT_TRUE(refuses(port));
}

TEST(SignInCallbackScheme, ARefusalWithTheStateEndsTheWait) {
  SignIn s;
  s.listen();
  auto waiting = s.wait(args(R"({"expectedState": "s"})"));
  s.open_urls({"org.storloom.app://callback?error=access_denied&error_description=No+way&state=s"});
  auto answer = settle(waiting);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"description":"No way","error":"access_denied"})");
}

TEST(SignInCallbackScheme, BeforeAnyListenAndAfterACancelUrlsAreDropped) {
  SignIn s;
  s.open_urls({"org.storloom.app://callback?code=early&state=s"});
  EXPECT_FALSE(s.slot_target());
  EXPECT_FALSE(s.slot_waiting());

  // A listen opens the slot; a cancel clears what it holds and closes it.
  s.listen();
  EXPECT_TRUE(s.slot_waiting());
  s.open_urls({"org.storloom.app://callback?code=held&state=s"});
  EXPECT_EQ(s.slot_target(), "/callback?code=held&state=s");
  s.core.call("storloom_signin_cancel");
  EXPECT_FALSE(s.slot_target());
  EXPECT_FALSE(s.slot_waiting());
  s.open_urls({"org.storloom.app://callback?code=late&state=s"});
  EXPECT_FALSE(s.slot_target());

  // The early URL never reaches a later wait.
  s.listen();
  auto waiting = s.wait(args(R"({"timeoutMs": 200})"));
  EXPECT_EQ(subsystem_of(settle(waiting)), "signin.timeout");
}

// A wait refused for want of a listener leaves the slot of the sign-in that is waiting alone.
TEST(SignInCallbackScheme, ARefusedSecondWaitLeavesTheSlotAlone) {
  SignIn s;
  s.listen();
  auto first = s.wait();
  ASSERT_TRUE(eventually([&] { return s.wait_running(); }));
  auto second = s.wait();
  EXPECT_EQ(subsystem_of(settle(second)), "signin.listener");
  EXPECT_TRUE(s.slot_waiting());
  s.open_urls({"org.storloom.app://callback?code=c&state=s"});
  auto answer = settle(first);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, R"({"code":"c","state":"s"})");
}

}  // namespace
}  // namespace storloom::signin
