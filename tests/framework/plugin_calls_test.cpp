/*
 * Sends serve_plugin_call() the command strings and JSON arguments a page would send, then checks
 * the answer and what the call did to the window, the listeners or the event sink. The fixture
 * owns all the objects a call works on, so state built up by one call is there for the next within
 * a test, and each test starts afresh. A successful answer carries JSON text, a failed one a JSON
 * value.
 */
#include "framework/plugin_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "platform/event_sink.h"
#include "platform/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace storloom::framework {
namespace {

// Records external addresses instead of opening them, so a test can check that a refused address
// never got as far as the window.
class FakeWindow final : public framework::WindowHost {
 public:
  std::string title() const override { return title_; }
  void set_title(const std::string& title) override { title_ = title; }
  void open_external(const std::string& address) override { opened.push_back(address); }
  std::vector<std::string> opened;

 private:
  std::string title_ = "StorLoom";
};

// Everything after the first field is empty; that is enough to build a context, since no test here
// serves an asset.
const framework::AssetTable kEmptyTable{1, {}, {}, {}, {}};

class PluginCallsTest : public ::testing::Test {
 protected:
  PluginCallsTest()
      : context_(*make_context(kEmptyTable)),
        app_(framework::AppFolders::under(dir_.path()),
             std::make_shared<platform::ScriptedDialogs>()),
        sink_(std::make_shared<platform::RecordingEventSink>()) {
    app_.add_event_sink(sink_);
  }

  // The call context is put together anew each time but works on the same fixture members, which
  // is how a listener added by one call can be removed by a later one. Without arguments a call
  // gets an empty object, not null.
  framework::Response call(std::string_view command, json::Value args = json::Value::object()) {
    framework::PluginCallContext context{context_, app_, window_, listeners_};
    return framework::serve_plugin_call(command, args, context);
  }

  // Must stay ahead of app_: members are initialised in declaration order, and the app's folders
  // are derived from this path.
  testing::TempDir dir_;
  framework::Context context_;
  framework::App app_;
  // Shared with the app, which delivers events to it while the test reads them back through
  // take().
  std::shared_ptr<platform::RecordingEventSink> sink_;
  FakeWindow window_;
  framework::EventListeners listeners_;
};

// Two listeners on one event get different ids, and the event counts as heard until the last of
// them is gone. Removing the first must therefore leave the second in place.
TEST_F(PluginCallsTest, ListenAndUnlistenTrackTheEventsThePageHears) {
  auto first = call("plugin:event|listen", {{"event", "storloom://index-updated"}, {"handler", 7}});
  auto second =
      call("plugin:event|listen", {{"event", "storloom://index-updated"}, {"handler", 8}});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(listeners_.listens_to("storloom://index-updated"));
  EXPECT_FALSE(listeners_.listens_to("storloom://backup"));

  // The answer to "listen" is the new id as JSON text, a bare number, so std::stoull can turn it
  // back into the "eventId" argument.
  EXPECT_EQ(call("plugin:event|unlisten",
                 {{"event", "storloom://index-updated"}, {"eventId", std::stoull(*first)}}),
            framework::Response(std::string("null")));
  EXPECT_TRUE(listeners_.listens_to("storloom://index-updated"));
  call("plugin:event|unlisten",
       {{"event", "storloom://index-updated"}, {"eventId", std::stoull(*second)}});
  EXPECT_FALSE(listeners_.listens_to("storloom://index-updated"));

  auto bad = call("plugin:event|listen", {{"event", "no spaces allowed"}});
  EXPECT_EQ(bad, framework::Response(std::unexpected(
                     json::Value("only alphanumeric, '-', '/', ':', '_' permitted for event names: "
                                 "no spaces allowed"))));
}

// An event aimed at one target with "emit_to" reaches the sink as well, and an event sent without
// a payload arrives with "null".
TEST_F(PluginCallsTest, EmitFromThePageReachesEverySink) {
  EXPECT_EQ(call("plugin:event|emit",
                 {{"event", "storloom://connection"}, {"payload", {{"connected", false}}}}),
            framework::Response(std::string("null")));
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "page-ping"}}),
            framework::Response(std::string("null")));
  EXPECT_EQ(sink_->take(),
            (std::vector<platform::RecordingEventSink::Event>{
                {"storloom://connection", R"({"connected":false})"}, {"page-ping", "null"}}));
}

// An allowed address must reach the window once and unchanged; a refused one must give an error
// and open nothing. The row with a leading space shows that the address is not trimmed before it
// is judged.
TEST_F(PluginCallsTest, TheOpenerFollowsItsRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://storloom.example/help", true},
      {"http://localhost:3000/x", true},
      {"mailto:team@storloom.example", true},
      {"tel:5551234", true},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://x", false},  // the rule wants something after the first word character
      {"javascript:alert(1)", false},
      {"storloom:card/1", false},
      {" https://storloom.example", false},
      {"", false},
  };
  for (const auto& [address, allowed] : cases) {
    // The window outlives the loop, so addresses from the previous row have to be cleared first.
    window_.opened.clear();
    auto answer = call("plugin:shell|open", {{"path", address}});
    EXPECT_EQ(answer.has_value(), allowed) << address;
    EXPECT_EQ(window_.opened,
              allowed ? std::vector<std::string>{address} : std::vector<std::string>{})
        << address;
  }
}

TEST_F(PluginCallsTest, AnswersTitleNameAndVersion) {
  // Answers are JSON text, so the quotation marks belong to the expected value. The title is the
  // one FakeWindow starts with.
  EXPECT_EQ(call("plugin:window|title"), framework::Response(std::string(R"("StorLoom")")));
  EXPECT_EQ(call("plugin:window|set_title", {{"value", "StorLoom — Harbour"}}),
            framework::Response(std::string("null")));
  EXPECT_EQ(window_.title(), "StorLoom — Harbour");
  EXPECT_EQ(call("plugin:app|name"), framework::Response(std::string(R"("StorLoom")")));
  EXPECT_EQ(call("plugin:app|version"), framework::Response(std::string(R"("0.1.4")")));
}

// The permission table admits all of these calls, yet the dispatcher answers each with an error.
// Being admitted and being served are separate steps, and this message differs from the table's
// refusal.
TEST_F(PluginCallsTest, OtherAdmittedCallsAreNotAvailableHere) {
  for (std::string_view command :
       {"plugin:menu|new", "plugin:tray|new", "plugin:path|join", "plugin:image|new",
        "plugin:window|inner_size", "plugin:app|identifier", "plugin:resources|close"}) {
    EXPECT_EQ(call(command), framework::Response(std::unexpected(
                                 json::Value("Command " + std::string(command) +
                                             " is not available in StorLoom on this computer"))))
        << command;
  }
}

}  // namespace
}  // namespace storloom::framework
