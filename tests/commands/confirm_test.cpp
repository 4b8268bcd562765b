/*
 * Checks how the confirm command turns its arguments into a yes/no question and the chosen button
 * into "true" or "false", and that an open question blocks neither the calling thread nor another
 * question. Each case builds its own CoreFixture, so recorded questions start empty. Scripted
 * answers are queued before a blocking call, or, with held dialogs, once the questions are known
 * to be waiting.
 */
#include "commands/confirm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/command_table.h"
#include "support/command_fixture.h"

namespace storloom::commands {
namespace {

using json::Value;
using platform::ScriptedDialogs;
using platform::YesNoQuestion;

// Both labels are nullopt when the arguments name neither, so the dialog receives no custom text.
struct ButtonCase {
  const char* args;
  std::optional<std::string> yes;
  std::optional<std::string> no;
};

// A label given alone is completed with a default: "Delete" as yes is paired with "Cancel", "Keep"
// as no with "OK". A null label counts as absent.
TEST(Confirm, ButtonSets) {
  const ButtonCase cases[] = {
      {R"({"title": "T", "message": "M"})", std::nullopt, std::nullopt},
      {R"({"title": "T", "message": "M", "yes": null, "no": null})", std::nullopt, std::nullopt},
      {R"({"title": "T", "message": "M", "yes": "Delete"})", "Delete", "Cancel"},
      {R"({"title": "T", "message": "M", "no": "Keep"})", "OK", "Keep"},
      {R"({"title": "T", "message": "M", "yes": "Delete", "no": "Keep"})", "Delete", "Keep"},
      {R"({"title": "T", "message": "M", "yes": null, "no": "Keep"})", "OK", "Keep"},
  };
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.args);
    testing::CoreFixture core;
    core.dialogs().add_answer(ScriptedDialogs::Answer::kYes);
    EXPECT_EQ(core.call("storloom_confirm", *json::parse_strict(c.args)).ok(), "true");
    auto questions = core.dialogs().questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], (YesNoQuestion{"T", "M", c.yes, c.no}));
  }
}

// A dialog that fails counts as a no and not as a refusal; ok() would report a refusal as a test
// failure.
TEST(Confirm, AnswersFollowTheChosenButton) {
  const struct {
    ScriptedDialogs::Answer answer;
    const char* expected;
  } cases[] = {{ScriptedDialogs::Answer::kYes, "true"},
               {ScriptedDialogs::Answer::kNo, "false"},
               {ScriptedDialogs::Answer::kFail, "false"}};
  for (const auto& c : cases) {
    testing::CoreFixture core;
    core.dialogs().add_answer(c.answer);
    EXPECT_EQ(core.call("storloom_confirm", Value{{"title", ""}, {"message", "M"}}).ok(),
              c.expected);
    // An empty title reaches the dialog unchanged.
    EXPECT_EQ(core.dialogs().questions().at(0).title, "");
  }
}

// The question waits on a pool thread; the main thread answers other commands meanwhile.
TEST(Confirm, AnswersFromThePoolWhileTheMainThreadGoesOn) {
  testing::CoreFixture core(/*hold_dialogs=*/true);
  std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id answered_on;
  std::promise<framework::Response> promise;
  auto future = promise.get_future();
  framework::InvokeRequest request{.command = "storloom_confirm",
                                   .payload = Value{{"title", "T"}, {"message", "M"}},
                                   .app = core.app_handle(),
                                   .resolver = [&](framework::Response r) {
                                     answered_on = std::this_thread::get_id();
                                     promise.set_value(std::move(r));
                                   }};
  ASSERT_TRUE(commands::invoke_handler(std::move(request)));
  // Without this wait the commands below could finish before the question was open, and would
  // prove nothing about running beside it.
  core.dialogs().wait_for_questions(1);

  // A synchronous and an inline command are answered on this thread before dispatch returns.
  for (const char* name : {"storloom_session", "storloom_environment"}) {
    bool answered = false;
    std::thread::id on;
    framework::InvokeRequest other{
        .command = name, .app = core.app_handle(), .resolver = [&](framework::Response r) {
          // Set only by a successful answer, so a refusal fails the check below as well.
          answered = r.has_value();
          on = std::this_thread::get_id();
        }};
    ASSERT_TRUE(commands::invoke_handler(std::move(other)));
    EXPECT_TRUE(answered) << name;
    EXPECT_EQ(on, main_thread) << name;
  }
  // A second question does not wait behind the first.
  auto [handled, second] =
      core.start("storloom_confirm", Value{{"title", "T2"}, {"message", "M2"}});
  ASSERT_TRUE(handled);
  core.dialogs().wait_for_questions(2);

  // Both questions are already waiting, so either may take the yes.
  core.dialogs().add_answer(ScriptedDialogs::Answer::kYes);
  core.dialogs().add_answer(ScriptedDialogs::Answer::kNo);
  auto first = future.get();
  auto other = second.get();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(other.has_value());
  // One answer must be yes and the other no, in either order: if the first is "true" the second is
  // checked, otherwise the first itself must be "false".
  EXPECT_EQ(*first == "true" ? *other : *first, "false");
  // The resolver writes answered_on before it fulfils the promise, so after future.get() it can be
  // read without a lock.
  EXPECT_NE(answered_on, main_thread);
}

}  // namespace
}  // namespace storloom::commands
