/*
 * Checks how emit_event sends one event to the sinks registered on an App. The name is checked
 * first, and a refused name reaches no sink. Two recording sinks listen from the start, and one is
 * removed before the last event to show that only the other still receives.
 */
#include <gtest/gtest.h>

#include <memory>

#include "framework/app.h"
#include "platform/event_sink.h"
#include "platform/scripted_dialogs.h"

namespace storloom::framework {
namespace {

TEST(EmitEvent, NamesAreCheckedAndPayloadsWrittenCompactly) {
  framework::App app(framework::AppFolders{}, std::make_shared<platform::ScriptedDialogs>());
  auto first = std::make_shared<platform::RecordingEventSink>();
  auto second = std::make_shared<platform::RecordingEventSink>();
  app.add_event_sink(first);
  framework::App::SinkId removed = app.add_event_sink(second);

  const struct {
    const char* name;
    bool sent;
  } names[] = {
      {"storloom://project-changed", true},
      {"storloom://index-updated", true},
      {"storloom://backup", true},
      {"storloom://agents-request", true},
      {"storloom://connection", true},
      {"storloom://open-link", true},
      {"storloom://caf\xC3\xA9_\xD9\xA3", true},  // letters and digits beyond ASCII
      {"storloom://with space", false},
      {"storloom://dot.name", false},
      {"storloom://\xFF", false},
      {"storloom://tab\t", false},
  };
  for (const auto& n : names) {
    // The keys are given as z, then a, and the recorded text below has them sorted and without
    // spaces.
    auto sent = framework::emit_event(app, n.name, json::Value{{"z", 1}, {"a", {true, nullptr}}});
    EXPECT_EQ(sent.has_value(), n.sent) << n.name;
    if (!sent) {
      EXPECT_EQ(sent.error(),
                std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names: ") +
                    n.name);
    }
  }
  // take empties the first sink, so the later event is at index 0. The second sink is only looked
  // at, so its count of seven must stay the same after its removal.
  auto events = first->take();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], (platform::RecordingEventSink::Event{"storloom://project-changed",
                                                            R"({"a":[true,null],"z":1})"}));
  EXPECT_EQ(second->events().size(), 7u);

  app.remove_event_sink(removed);
  ASSERT_TRUE(framework::emit_event(app, "storloom://open-link", "storloom:x").has_value());
  EXPECT_EQ(first->take().at(0).payload, R"("storloom:x")");
  EXPECT_EQ(second->events().size(), 7u);
}

}  // namespace
}  // namespace storloom::framework
