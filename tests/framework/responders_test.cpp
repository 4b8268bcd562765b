/*
 * Checks the exact JSON that command results and errors turn into, both when they go through a
 * resolver callback and when a helper returns them directly.
 */
#include <gtest/gtest.h>

#include "commands/result_page.h"
#include "framework/respond.h"

namespace storloom::framework {
namespace {

using json::Value;

// Byte order puts "B" (0x42) before "b" (0x62). A total of 0 is still written, because only an
// unset member is left out.
TEST(ResultPage, MembersLeftOutWhenUnsetAndKeysInByteOrder) {
  const struct {
    commands::ResultPage page;
    const char* text;
  } cases[] = {
      {{{}, std::nullopt, std::nullopt}, R"({"items":[]})"},
      {{{Value{{"b", 1}, {"B", 2}}}, std::nullopt, std::nullopt}, R"({"items":[{"B":2,"b":1}]})"},
      {{{1, "two"}, "2", 10}, R"({"cursor":"2","items":[1,"two"],"total":10})"},
      {{{}, std::nullopt, 0}, R"({"items":[],"total":0})"},
  };
  for (const auto& c : cases) {
    // serialize() is called on an rvalue and the cases are const, so a copy is given up instead.
    commands::ResultPage page = c.page;
    EXPECT_EQ(framework::response_body(std::move(page).serialize()), c.text);
  }
}

TEST(Responders, SynchronousAndAsynchronousAnswers) {
  std::optional<framework::Response> got;
  // Keeps the latest answer. The checks read it straight after each call, so the resolver has to
  // be called before respond() returns.
  framework::Resolver resolver = [&got](framework::Response r) { got = std::move(r); };
  framework::respond_list(resolver, std::vector<Value>{});
  EXPECT_EQ(got->value(), "[]");
  framework::respond(resolver, std::unexpected(Value("invalid args `a` for command `b`: c")));
  EXPECT_EQ(got->error(), Value("invalid args `a` for command `b`: c"));
  // A plain JSON error passes through unchanged, as above, while a CommandError becomes an object
  // with its message, reason and subsystem.
  framework::respond(resolver,
                     framework::result_to_response(std::unexpected(
                         CommandError::unavailable("project", "No project is open yet."))));
  EXPECT_EQ(
      json::value_to_string(got->error()),
      R"({"message":"No project is open yet.","reason":"unavailable","subsystem":"project"})");

  EXPECT_EQ(framework::respond_async_unit({}).value(), "null");
  EXPECT_EQ(framework::respond_async(Value{{"z", 1}, {"a", Value::array()}}).value(),
            R"({"a":[],"z":1})");
  EXPECT_EQ(framework::respond_async(std::unexpected(CommandError(ErrorKind::kConflict, "x")))
                .error()["reason"],
            "conflict");
}

}  // namespace
}  // namespace storloom::framework
