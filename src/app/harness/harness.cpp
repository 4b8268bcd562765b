/*
 * Feeds commands from input lines to the dispatcher and writes answers and events as output lines.
 * run reads a line, checks its shape and permission, and passes it on with a resolver that writes
 * the answer whenever it is ready, perhaps on another thread. Pending counts the calls passed on
 * but not yet answered, and run returns only when that count is back at zero. Answers and events
 * share one LineWriter, which must outlive them all.
 */
#include "harness.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "commands/command_table.h"
#include "framework/invoke.h"
#include "framework/permissions.h"
#include "fs/canonical_json.h"
#include "json/json.h"
#include "platform/event_sink.h"

namespace storloom::harness {
namespace {

class StreamSink final : public platform::EventSink {
 public:
  explicit StreamSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view name, std::string_view payload_json) override {
    std::string line = "{\"event\":";
    fs::write_json_string(name, line);
    line += ",\"payload\":";
    // The payload goes in as it stands, so it must already be JSON text without line breaks; only
    // the name is escaped here.
    line += payload_json;
    line += '}';
    out_.write(line);
  }

 private:
  LineWriter& out_;
};

// Counts answers still to come; the end of input waits for none to be left.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t count_ = 0;
};

// A success already holds JSON text and is appended unchanged, while a failure is a value still to
// be written out: id 7 with the text true gives {"id":7,"ok":true}.
std::string answer_line(const json::Value& id, const framework::Response& response) {
  std::string line = "{\"id\":" + json::value_to_string(id);
  if (response) {
    line += ",\"ok\":" + *response;
  } else {
    line += ",\"error\":" + json::value_to_string(response.error());
  }
  line += '}';
  return line;
}

void refuse(LineWriter& out, const json::Value& id, std::string text) {
  out.write(answer_line(id, std::unexpected(json::Value(std::move(text)))));
}

}  // namespace

void LineWriter::write(std::string_view line) {
  // One lock covers the text, the newline and the flush, so lines from pool threads cannot mix and
  // a reader on a pipe gets each line at once.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

int run(std::istream& in, LineWriter& out, const std::shared_ptr<framework::App>& app) {
  const framework::PermissionTable permissions = framework::PermissionTable::build();
  auto sink = std::make_shared<StreamSink>(out);
  framework::App::SinkId sink_id = app->add_event_sink(sink);
  // Shared with the resolvers, so it outlives a done() that is still releasing the lock when
  // wait() returns.
  auto pending = std::make_shared<Pending>();

  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = json::parse_strict(line);
    if (!request || !request->is_object()) {
      refuse(out, nullptr,
             "the harness reads one JSON object a line: " +
                 (request ? std::string("not an object") : request.error().text));
      continue;
    }
    json::Value id = request->contains("id") ? (*request)["id"] : json::Value();
    auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string()) {
      refuse(out, id, "the request names no command in \"cmd\"");
      continue;
    }
    std::string name = cmd->get<std::string>();
    if (auto refusal = permissions.refusal(name, "main", framework::Origin::kLocal)) {
      refuse(out, id, *refusal);
      continue;
    }
    auto args = request->find("args");
    // Counted before the call, because the resolver may run before invoke_handler returns, and
    // done() on a count of zero would wrap it around.
    pending->add();
    framework::InvokeRequest invoke{
        .command = name,
        .payload = args == request->end() ? json::Value::object() : *args,
        .window_label = "main",
        .app = app,
        .resolver = [&out, id, pending](framework::Response response) {
          // Written before done(), so the answer is out by the time wait() lets run return.
          out.write(answer_line(id, response));
          pending->done();
        }};
    if (!commands::invoke_handler(std::move(invoke))) {
      // Balances the add() above for a name no handler took; otherwise wait() would never end.
      pending->done();
      refuse(out, id, framework::not_found_text(name));
    }
  }
  pending->wait();
  // Removed only after the wait, so events emitted while the last calls were running are still
  // written.
  app->remove_event_sink(sink_id);
  return 0;
}

}  // namespace storloom::harness
