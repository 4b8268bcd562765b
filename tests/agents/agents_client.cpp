/*
 * Sets up a core whose agents listener can be driven over raw HTTP, and builds the exact bytes to
 * send and to expect. The constructor seats a project, enables agents and makes a key before it
 * listens; post then depends on the port and secret those steps stored. Requests that reach the
 * window are collected by await_requests, and their ids are what answer takes.
 */
#include "agents_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fmt/format.h"
#include "platform/loopback.h"

namespace storloom::testing {

std::string refusal_bytes(int status, std::string_view phrase, int code, std::string_view message,
                          std::string_view extra_header) {
  // Doubled braces are fmt's escape for single ones. The message goes in unescaped, so it must
  // hold no quote or backslash.
  const std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":null,"error":{{"code":{},"message":"{}"}}}})", code, message);
  // Here extra_header comes without its CR LF, which is added only when it is not empty; post
  // expects the opposite.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n{}{}\r\n{}",
      status, phrase, body.size(), extra_header, extra_header.empty() ? "" : "\r\n", body);
}

std::string served_bytes(const std::optional<std::string>& body) {
  // No body and an empty body differ: an empty string still gets a 200, with Content-Length 0.
  if (!body) {
    return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
           "Connection: close\r\n\r\n";
  }
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      body->size(), *body);
}

AgentsCore::AgentsCore(const std::function<void(agents::ListenerConfig&)>& tweak, bool start) {
  // Port 0 lets the system pick a free port; it is set before tweak runs, so tweak can override
  // it.
  agents().config.port = 0;
  if (tweak) tweak(agents().config);
  std::filesystem::path root = core.seat_project("p");
  // The temporary stream closes at the end of this statement, so the file is written before the
  // commands below run.
  std::ofstream(root / "project.storloom.json") << R"({"id": "proj-1"})";
  core.call("storloom_agents_set_enabled", json::Value{{"enabled", true}}).ok();
  auto made = json::parse_strict(
      core.call("storloom_agents_create_key", json::Value{{"name", "agent"}}).ok());
  secret = made.value()["secret"].get<std::string>();
  if (start) listen(true);
}

json::Value AgentsCore::listen(bool on) {
  auto answer = json::parse_strict(core.call("storloom_agents_listen", {{"on", on}}).ok());
  EXPECT_TRUE(answer.has_value());
  if (!answer) return {};
  if (on && (*answer)["listening"] == true) {
    const std::string address = (*answer)["address"].get<std::string>();
    const std::string start = "http://127.0.0.1:";
    port = static_cast<std::uint16_t>(
        std::stoi(address.substr(start.size(), address.size() - start.size() - 4)));
  }
  return *answer;
}

std::string AgentsCore::post(std::string_view body, std::string_view extra) const {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
      port, secret, body.size(), extra, body);
}

std::vector<std::pair<std::string, std::string>> AgentsCore::await_requests(std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Rebuilt from the recorded events on each pass; requests already answered are not filtered
    // out.
    std::vector<std::pair<std::string, std::string>> requests;
    for (const auto& event : core.events().events()) {
      if (event.name != "storloom://agents-request") continue;
      auto payload = json::parse_strict(event.payload).value();
      requests.emplace_back(payload["id"].get<std::string>(), payload["body"].get<std::string>());
    }
    // After 60 seconds the short list is returned with a non-fatal failure, so callers must check
    // its size before indexing.
    if (requests.size() >= count || std::chrono::steady_clock::now() > give_up) {
      EXPECT_GE(requests.size(), count);
      return requests;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void AgentsCore::answer(const std::string& id, std::optional<std::string> body) {
  json::Value args{{"id", id}};
  // A missing body is sent as an explicit null, not left out.
  args["body"] = body ? json::Value(*body) : json::Value(nullptr);
  EXPECT_EQ(core.call("storloom_agents_answer", args).ok(), "null");
}

}  // namespace storloom::testing
