// The AI agents endpoint against a bare loopback HTTP server, in the same run.
//
// A reading request: about 200 bytes in, 4 KiB out, one connection each, from 1 and from 8
// client threads. "agents" is the real listener with the real key check (agents.json read for
// every request), the hand-over to the window as an event, and the window answering at once
// through storloom_agents_answer in process. "bare" accepts on its own thread, serves each
// connection on a thread of its own, reads the request to its end and writes the same 4 KiB
// answer. The figures at the end: requests per second and the 95th percentile of one request's
// time, per client count, with the ratios of agents to bare.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "fmt/format.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "index/open_index.h"
#include "platform/dialogs.h"
#include "platform/event_sink.h"
#include "platform/loopback.h"
#include "platform/scripted_dialogs.h"
#include "shell/managed_states.h"
#include "state/app_state.h"

namespace storloom::bench {
namespace {

// Each client thread sends this many requests one after another in every iteration, so an
// iteration with 8 clients is 800 requests. The rates printed in main divide by the same product.
constexpr int kRequestsPerClient = 100;
using Clock = std::chrono::steady_clock;

// The text is built on the first call and then shared. Both the answering window and the bare
// server send exactly these bytes, and one_request compares the end of each response with them, so
// the two sides are held to the same result.
const std::string& answer_body() {
  static const std::string body = [] {
    std::string text = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
    text.append(4096 - text.size() - 6, 'a');
    return text + "\"}]}}";
  }();
  return body;
}

// Both servers get this same body, so the difference between them lies in the handling and not in
// what is sent.
const std::string& request_body() {
  static const std::string body =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_page",)"
      R"("arguments":{"id":"page-0042","locale":"en"}}})";
  return body;
}

// Dispatches a command; with `wait`, waits for its answer and gives its text.
std::string invoke(const std::shared_ptr<framework::App>& app, std::string command,
                   json::Value args, bool wait) {
  // Held through a shared pointer that the resolver copies: with `wait` false, invoke returns at
  // once and the resolver may still run later, when a local on this stack would be gone.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> text;
  };
  auto answer = std::make_shared<Answer>();
  framework::InvokeRequest request{.command = std::move(command),
                                   .payload = std::move(args),
                                   .app = app,
                                   .resolver = [answer](framework::Response response) {
                                     std::lock_guard lock(answer->mutex);
                                     // A failed response is stored as empty text instead of being
                                     // left unset, so a waiting caller wakes up and has to deal
                                     // with the missing answer itself.
                                     answer->text = response ? *response : std::string();
                                     answer->done.notify_all();
                                   }};
  if (!commands::invoke_handler(std::move(request))) fail("a command was not handled");
  if (!wait) return {};
  std::unique_lock lock(answer->mutex);
  // The predicate tests the stored text, so an answer that came before this wait began is not
  // missed and a spurious wake-up does not end the wait.
  answer->done.wait(lock, [&] { return answer->text.has_value(); });
  return *answer->text;
}

// The window: answers every agent request at once.
class AnsweringWindow final : public platform::EventSink {
 public:
  // Held weakly because the app is given shared ownership of this sink; a strong pointer back
  // would let the two keep each other alive.
  explicit AnsweringWindow(std::weak_ptr<framework::App> app) : app_(std::move(app)) {}
  void emit(std::string_view name, std::string_view payload) override {
    if (name != "storloom://agents-request") return;
    auto app = app_.lock();
    if (!app) return;
    auto request = json::parse_strict(payload);
    if (!request) return;
    // The id from the event is sent back with the body, which ties the answer to its request. It
    // does not wait for the command's own result, so emit goes on as soon as the command is
    // dispatched.
    invoke(app, "storloom_agents_answer",
           json::Value{{"id", (*request)["id"]}, {"body", answer_body()}}, false);
  }

 private:
  std::weak_ptr<framework::App> app_;
};

// The request is put together once, before any timing, so that formatting it never counts in a
// measured time.
struct Endpoint {
  std::uint16_t port = 0;
  std::string request;  // the whole request's bytes
};

// The constructor does what a user would do before an agent can connect, and the order matters:
// states, window, open project, feature switched on, key made, listener started. Any step it
// checks ends the program on failure, because figures from a half-made server would mean nothing.
class AgentsServer {
 public:
  AgentsServer() {
    app_ = std::make_shared<framework::App>(framework::AppFolders::under(folder_.path()),
                                            std::make_shared<platform::ScriptedDialogs>());
    if (!shell::register_managed_states(*app_)) fail("states");
    app_->add_event_sink(std::make_shared<AnsweringWindow>(app_));
    // This needs the states registered above and must come before the listen command below. Port 0
    // asks the system for a free port, so the real one is read from the listen command's answer.
    app_->state<agents::Agents>()->config.port = 0;
    const auto root = folder_.path() / "project";
    std::filesystem::create_directories(root);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the index is opened on the folder.
    std::ofstream(root / "project.storloom.json") << R"({"id": "bench"})";
    auto database = index::open_index(root);
    if (!database) fail("index");
    auto index = std::make_shared<index::ProjectIndex>(std::move(*database));
    if (!app_->state<state::AppState>()->replace_session(
            std::make_unique<state::ProjectSession>(root, index))) {
      fail("session");
    }
    invoke(app_, "storloom_agents_set_enabled", json::Value{{"enabled", true}}, true);
    auto made = json::parse_strict(
        invoke(app_, "storloom_agents_create_key", json::Value{{"name", "bench"}}, true));
    if (!made || !made->contains("secret")) fail("no key");
    const std::string secret = (*made)["secret"].get<std::string>();
    auto listening =
        json::parse_strict(invoke(app_, "storloom_agents_listen", json::Value{{"on", true}}, true));
    if (!listening || !listening->contains("address")) fail("not listening");
    const std::string address = (*listening)["address"].get<std::string>();
    const std::string start = "http://127.0.0.1:";
    if (!address.starts_with(start)) fail("not listening");
    // Takes the digits after the prefix; stoi stops at the first other character, so a rest of
    // "49152/mcp" gives 49152.
    endpoint_.port = static_cast<std::uint16_t>(std::stoi(address.substr(start.size())));
    endpoint_.request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        endpoint_.port, secret, request_body().size(), request_body());
  }

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  // Declared before app_ and so destroyed after it: this object lets go of the app before the
  // project folder is deleted.
  TempFolder folder_;
  std::shared_ptr<framework::App> app_;
  Endpoint endpoint_;
};

// The baseline: the same bytes back, with nothing checked and nothing handed over.
class BareServer {
 public:
  BareServer() {
    auto listener = platform::listen_loopback(0, 64);
    if (!listener) fail("bare listen");
    endpoint_.port = listener->port();
    // The key is a filler of 47 letters, which nothing on this side reads. The rest has the same
    // form as the request to the agents endpoint.
    endpoint_.request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        endpoint_.port, std::string(47, 'k'), request_body().size(), request_body());
    response_ = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
        answer_body().size(), answer_body());
    // Started last, once endpoint_ and response_ are filled in: the serving threads read both
    // without a lock, and nothing writes them afterwards. The listener moves into the thread,
    // which then owns it.
    accept_ = std::thread([this, listener = std::move(*listener)]() mutable {
      while (!stop_) {
        // The wait is cut into 100 ms pieces so that the loop gets to look at stop_ even when no
        // client comes; the destructor's join depends on it.
        auto accepted = listener.accept(std::chrono::milliseconds(100));
        if (!accepted || !*accepted) continue;
        std::thread([this, socket = std::move(**accepted)]() mutable { serve(socket); }).detach();
      }
    });
  }
  ~BareServer() {
    stop_ = true;
    accept_.join();
  }

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  void serve(platform::LoopbackSocket& socket) {
    const auto deadline = platform::Deadline::after(std::chrono::seconds(30));
    std::string received;
    char chunk[8192];
    // Knows the end of a request by its length alone, without parsing HTTP. That works because
    // one_request sends exactly endpoint_.request; a shorter request would wait here until the
    // peer closes or the deadline passes.
    while (received.size() < endpoint_.request.size()) {
      auto n = socket.read_some(chunk, deadline);
      if (!n || *n == 0) return;
      received.append(chunk, *n);
    }
    (void)socket.write_all(response_, deadline);
    // Ends the sending side, which is the end of stream that one_request reads up to.
    socket.shutdown_write();
  }

  Endpoint endpoint_;
  std::string response_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
};

// One request on a new connection; its time in seconds.
double one_request(const Endpoint& endpoint) {
  // The clock starts before connecting, so a sample covers the connection, the sending and the
  // reading up to the server's close.
  const auto started = Clock::now();
  const auto deadline = platform::Deadline::after(std::chrono::seconds(30));
  auto socket = platform::connect_loopback(endpoint.port, deadline);
  if (!socket) fail("connect");
  if (!socket->write_all(endpoint.request, deadline)) fail("write");
  std::string received;
  char chunk[16384];
  for (;;) {
    auto n = socket->read_some(chunk, deadline);
    if (!n) fail("read");
    // End of stream is what finishes a response here, not Content-Length, so a server that kept
    // the connection open would hold the client until the deadline.
    if (*n == 0) break;
    received.append(chunk, *n);
  }
  // A refusal or a cut-off body ends the run, so a quick error can never pass for a fast answer in
  // the samples.
  if (!received.starts_with("HTTP/1.1 200 ") || !received.ends_with(answer_body())) {
    fail("unexpected answer: " + received.substr(0, 200));
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

std::mutex samples_mutex;
// Times in seconds by benchmark name. They pile up over all calls of BM_Requests, including the
// trial runs with which Google Benchmark settles the iteration count, so the percentiles rest on
// more requests than the reported iterations.
std::map<std::string, std::vector<double>> samples;

void BM_Requests(benchmark::State& run, const Endpoint* endpoint, int clients, std::string name) {
  for (auto _ : run) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can append to its own inner
    // vector without a lock. They are read after the joins.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kRequestsPerClient; ++i) {
          times[static_cast<std::size_t>(c)].push_back(one_request(*endpoint));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard lock(samples_mutex);
    for (auto& own : times) samples[name].insert(samples[name].end(), own.begin(), own.end());
  }
  run.counters["requests"] = static_cast<double>(clients * kRequestsPerClient);
}

std::string name_for(const char* what, int clients) {
  return fmt::format("{}/{}-clients", what, clients);
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  // Both servers must outlive run_benchmarks below, since the registered benchmarks hold pointers
  // to their endpoints.
  AgentsServer agents;
  BareServer bare;
  for (int clients : {1, 8}) {
    for (auto [what, endpoint] :
         {std::pair{"bare", &bare.endpoint()}, std::pair{"agents", &agents.endpoint()}}) {
      const std::string name = name_for(what, clients);
      // The name goes in twice: as the registered name, which keys the mean times, and as an
      // argument, which keys the samples. Real time is used because the work is done on other
      // threads, and the calling thread's CPU time would miss it.
      benchmark::RegisterBenchmark(name.c_str(), BM_Requests, endpoint, clients, name)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (int clients : {1, 8}) {
      const double requests = clients * kRequestsPerClient;
      auto ours = times.find(name_for("agents", clients));
      auto base = times.find(name_for("bare", clients));
      // A benchmark left out by a filter on the command line has no time, so its client count gets
      // no line.
      if (ours == times.end() || base == times.end() || ours->second <= 0) continue;
      // The time is the mean of one whole iteration: 800 requests in 0.05 s give 16000 requests
      // per second.
      const double ours_rate = requests / ours->second;
      const double base_rate = requests / base->second;
      const double ours_p95 = percentile(samples[name_for("agents", clients)], 0.95) * 1e3;
      const double base_p95 = percentile(samples[name_for("bare", clients)], 0.95) * 1e3;
      // The two ratios point opposite ways: a slower agents endpoint shows as a rate ratio below 1
      // and a p95 ratio above 1.
      std::printf(
          "%d client(s): agents %8.0f req/s, p95 %7.3f ms   bare %8.0f req/s, p95 %7.3f ms   "
          "rate ratio %5.2f   p95 ratio %5.2f\n",
          clients, ours_rate, ours_p95, base_rate, base_p95, ours_rate / base_rate,
          ours_p95 / base_p95);
    }
  });
}
