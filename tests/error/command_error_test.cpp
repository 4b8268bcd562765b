/*
 * Pins down what a CommandError looks like to its receivers: the JSON value from to_value, the
 * one-line text from to_text, and the messages chosen for file errors. Table rows build errors
 * through the constructor, the named factories and with_detail, then compare the result with
 * literal values. Wording, member names and member order are all part of the comparison, so
 * changing any of them in the error type means changing the matching row here.
 */
#include "error/command_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storloom {
namespace {

// Collects the names in the order the object iterates them, without sorting, so a comparison with
// a list also checks the order.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The rows write expected with reason first, for reading, so it is keys that spells out the order
// to_value must give: cause before message before reason, for example.
struct WireCase {
  const char* name;
  CommandError error;
  std::vector<std::string> keys;
  json::Value expected;
};

// Details sit beside reason and message at the top level of the object, not under a member of
// their own. An invalid error carries issues even when none were given, as an empty array, while a
// plain internal error gets no cause at all. The reader's text from from_json becomes a bare
// string in issues, unlike the objects that invalid_field makes.
TEST(CommandErrorWire, EveryConstructorGivesItsMembersInByteOrder) {
  const std::vector<WireCase> cases = {
      {"plain internal has no details", CommandError(ErrorKind::kInternal, "Restart StorLoom."),
       {"message", "reason"},
       {{"reason", "internal"}, {"message", "Restart StorLoom."}}},
      {"internal with cause", CommandError::internal("It broke.", "disk full"),
       {"cause", "message", "reason"},
       {{"reason", "internal"}, {"message", "It broke."}, {"cause", "disk full"}}},
      {"shell error", CommandError::from_shell_error("No window.", "display gone"),
       {"cause", "message", "reason"},
       {{"reason", "internal"}, {"message", "No window."}, {"cause", "display gone"}}},
      {"unavailable", CommandError::unavailable("project", "No project is open yet."),
       {"message", "reason", "subsystem"},
       {{"reason", "unavailable"}, {"message", "No project is open yet."}, {"subsystem", "project"}}},
      {"unsupported", CommandError::unsupported("studio", "Solo only."),
       {"feature", "message", "reason"},
       {{"reason", "unsupported"}, {"message", "Solo only."}, {"feature", "studio"}}},
      {"not found with subject",
       CommandError(ErrorKind::kNotFound, "Gone.")
           .with_detail("subject", {{"kind", "other"}, {"description", "project root"}}),
       {"message", "reason", "subject"},
       {{"reason", "not-found"},
        {"message", "Gone."},
        {"subject", {{"description", "project root"}, {"kind", "other"}}}}},
      {"invalid without issues still has them", CommandError(ErrorKind::kInvalid, "Bad."),
       {"issues", "message", "reason"},
       {{"reason", "invalid"}, {"message", "Bad."}, {"issues", json::Value::array()}}},
      {"json reader text as one plain issue", CommandError::from_json("trailing comma at line 1 column 4"),
       {"issues", "message", "reason"},
       {{"reason", "invalid"},
        {"message", "That file is not in a form StorLoom understands."},
        {"issues", {"trailing comma at line 1 column 4"}}}},
      {"conflict",
       CommandError(ErrorKind::kConflict, "Changed.").with_detail("expected", "1:2").with_detail(
           "actual", "3:4"),
       {"actual", "expected", "message", "reason"},
       {{"reason", "conflict"}, {"message", "Changed."}, {"expected", "1:2"}, {"actual", "3:4"}}},
      {"permission denied",
       CommandError(ErrorKind::kPermissionDenied, "Outside.").with_detail("partition", "project"),
       {"message", "partition", "reason"},
       {{"reason", "permission-denied"}, {"message", "Outside."}, {"partition", "project"}}},
      {"offline", CommandError(ErrorKind::kOffline, "Offline."), {"message", "reason"},
       {{"reason", "offline"}, {"message", "Offline."}}},
      {"sqlite", CommandError::from_sqlite("database disk image is malformed"),
       {"cause", "message", "reason"},
       {{"reason", "internal"},
        {"message",
         "StorLoom could not read its own index for this project. Restarting StorLoom rebuilds it."},
        {"cause", "database disk image is malformed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value wire = c.error.to_value();
    EXPECT_EQ(keys_of(wire), c.keys);
    EXPECT_EQ(wire, c.expected);
  }
}

// Compares serialized text, so member order inside the issue counts too. Without a third argument
// the issue repeats the error's own message; with one, the two differ, as in "No program." outside
// and "not a program" inside. An array position stays a number, so files, 2, path gives
// ["files",2,"path"], and an empty path is written as [] rather than left out.
TEST(CommandErrorWire, InvalidFieldNamesTheFieldInItsOneIssue) {
  struct Case {
    const char* name;
    CommandError error;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {"the refusal's message for the issue", CommandError::invalid_field("Bad name.", {"name"}),
       R"({"issues":[{"code":"invalid","message":"Bad name.","path":["name"]}],)"
       R"("message":"Bad name.","reason":"invalid"})"},
      {"an issue message of its own and a nested path",
       CommandError::invalid_field("No program.", {"runtime", "command"}, "not a program"),
       R"({"issues":[{"code":"invalid","message":"not a program","path":["runtime","command"]}],)"
       R"("message":"No program.","reason":"invalid"})"},
      {"an array position in the path",
       CommandError::invalid_field("Not opened.", {"files", std::size_t{2}, "path"}, "absolute"),
       R"({"issues":[{"code":"invalid","message":"absolute","path":["files",2,"path"]}],)"
       R"("message":"Not opened.","reason":"invalid"})"},
      {"the arguments as a whole", CommandError::invalid_field("Unreadable.", {}),
       R"({"issues":[{"code":"invalid","message":"Unreadable.","path":[]}],)"
       R"("message":"Unreadable.","reason":"invalid"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), ErrorKind::kInvalid);
    EXPECT_EQ(json::value_to_string(c.error.to_value()), c.wire);
  }
}

// with_detail changes the error it is called on and can be chained, so both calls act on the same
// object. The later value replaces the earlier one instead of being appended: one detail remains,
// and issues holds just "second".
TEST(CommandErrorWire, SecondDetailOfOneKeyReplacesTheFirst) {
  CommandError error(ErrorKind::kInvalid, "Bad.");
  error.with_detail("issues", {"first"}).with_detail("issues", {"second"});
  EXPECT_EQ(error.details().size(), 1u);
  EXPECT_EQ(error.to_value()["issues"], json::Value({"second"}));
}

// A missing file still gives kind internal, not not-found; only the message tells the cases apart.
// The two permission codes, EACCES and EPERM, are separate values that must lead to the same
// sentence.
TEST(CommandErrorIo, MessageFollowsTheFileErrorKindAndKindStaysInternal) {
  struct Case {
    std::errc code;
    const char* message;
  };
  const Case cases[] = {
      {std::errc::no_such_file_or_directory, "That file is not in this project any more."},
      {std::errc::permission_denied, "StorLoom is not allowed to read that file on this computer."},
      {std::errc::operation_not_permitted,
       "StorLoom is not allowed to read that file on this computer."},
      {std::errc::io_error, "StorLoom could not read that file."},
  };
  for (const auto& c : cases) {
    std::error_code code = std::make_error_code(c.code);
    CommandError error = CommandError::from_io(code);
    EXPECT_EQ(error.kind(), ErrorKind::kInternal);
    EXPECT_EQ(error.message(), c.message);
    // The expected cause is taken from the code itself, because the system's wording for an error
    // can differ between platforms and standard libraries.
    EXPECT_EQ(error.detail("cause"), code.message());
  }
}

// The second check has a cause that must not show up in the text. The kind is spelled as in the
// wire's reason member, hyphen included: not-found.
TEST(CommandErrorText, IsKindColonMessageWithoutDetails) {
  EXPECT_EQ(CommandError::unavailable("project", "No project is open yet.").to_text(),
            "unavailable: No project is open yet.");
  EXPECT_EQ(CommandError::internal("It broke.", "cause").to_text(), "internal: It broke.");
  EXPECT_EQ(CommandError(ErrorKind::kNotFound, "Gone.").to_text(), "not-found: Gone.");
}

}  // namespace
}  // namespace storloom
