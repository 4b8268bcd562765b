// Which program a runtime's command names, and the consent question's texts.
#include "plugins/program_consent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace storloom::plugins::process {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Compared as text, because paths that differ just in the number of their trailing slashes are
// equal as std::filesystem::path, and one row below expects "/bin//" to keep its spelling.
std::vector<std::string> texts(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

TEST(ProgramSearchPath, FollowsPathThenTheFixedFolders) {
  struct Case {
    // An unset PATH and an empty one are separate inputs with the same result, the fixed folders
    // alone.
    std::optional<std::string_view> path;
    std::vector<std::string> expected;
  };
  // In the second row "/usr/bin/" repeats "/usr/bin" and is dropped, as is the empty entry. "/bin"
  // keeps its early place, so of the four fixed folders just the two not yet listed are added. In
  // the last row "/bin//" likewise stands in for the fixed "/bin".
  const Case cases[] = {
      {std::nullopt, {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}},
      {"/usr/bin:/usr/bin/::/bin", {"/usr/bin", "/bin", "/opt/homebrew/bin", "/usr/local/bin"}},
      // Relative entries would name folders of whichever working folder looks.
      {"bin:./tools:/x/y:..:node_modules/.bin",
       {"/x/y", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}},
      {"", {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}},
      {"/bin//:/usr/local/bin", {"/bin//", "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    EXPECT_EQ(texts(search_path(c.path)), c.expected);
  }
}

class Resolve : public ::testing::Test {
 protected:
  // Sets the permissions after writing and replaces the whole mode, so the result does not depend
  // on the umask.
  stdfs::path make(const std::string& relative, stdfs::perms perms) {
    auto path = temp_.write(relative, "#!/bin/sh\n");
    stdfs::permissions(path, perms);
    return path;
  }
  TempDir temp_;
  const stdfs::perms exec = stdfs::perms::owner_all;
  const stdfs::perms plain = stdfs::perms::owner_read | stdfs::perms::owner_write;
};

TEST_F(Resolve, ABareNameIsTheFirstExecutableFileOnTheSearchPath) {
  const auto root = temp_.path();
  stdfs::create_directories(root / "a/tool");  // a folder of that name is no program
  make("b/tool", plain);                       // nor a file without an execute bit
  // An execute bit for others alone is enough to be chosen. d/tool also qualifies but comes later,
  // so finding this one shows that the list's order decides.
  const auto found = make("c/tool", stdfs::perms::others_exec | stdfs::perms::owner_read);
  make("d/tool", exec);
  auto program = resolve_program("Tool", "tool", root / "files",
                                 {root / "a", root / "b", root / "c", root / "d"});
  ASSERT_TRUE(program) << program.error().to_text();
  EXPECT_EQ(*program, found);

  // Comparing to_value() covers the whole error, its kind and details as well as its message.
  auto missing = resolve_program("Tool", "nothing", root / "files", {root / "a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_value(),
            CommandError::unavailable("plugins.process",
                                      "StorLoom could not find the program “nothing” that Tool "
                                      "needs. Install it, then try again.")
                .to_value());
}

TEST_F(Resolve, APluginFileMustStayInsideTheFilesFolder) {
  const auto files = temp_.path() / "files";
  const auto script = make("files/sub/run.sh", exec);
  make("outside.sh", exec);
  // The link lies inside the files folder but its target does not, so it is the resolved place
  // that has to be judged, not the name.
  stdfs::create_symlink(temp_.path() / "outside.sh", files / "sub/out.sh");
  make("files/plain.sh", plain);

  // A command with a slash in it is taken relative to the files folder, and the doubled slash does
  // no harm. The search list is empty, so the program can have come from nowhere else.
  auto program = resolve_program("Tool", "./sub//run.sh", files, {});
  ASSERT_TRUE(program) << program.error().to_text();
  // The answer is the canonical path, which can differ from `script` when the temporary folder
  // itself is reached through a link.
  EXPECT_EQ(*program, stdfs::canonical(script));
  for (const char* command : {"sub/out.sh", "plain.sh", "sub/none.sh"}) {
    SCOPED_TRACE(command);
    auto refused = resolve_program("Tool", command, files, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  }

  // An absolute path is refused for its form, before any question of whether the file exists.
  // Hence the other kind of error: "invalid", with an issue that points at runtime.command in the
  // manifest and repeats the message.
  auto named = resolve_program("Tool", "/usr/bin/node", files, {});
  ASSERT_FALSE(named);
  const std::string message =
      "Tool’s program must be named alone, such as node, or be one of the plugin’s own files. "
      "“/usr/bin/node” is neither, so StorLoom will not run it.";
  EXPECT_EQ(named.error().to_value(),
            json::Value({{"reason", "invalid"},
                         {"message", message},
                         {"issues", json::Value::array({{{"path", {"runtime", "command"}},
                                                         {"message", message},
                                                         {"code", "invalid"}}})}}));
}

// The line shown must let the user tell where each argument begins and ends. An argument that is
// empty or holds white space, a quote or a backslash is put in double quotes, with quotes and
// backslashes escaped; others, "é" among them, stand bare.
TEST(ProgramConsent, TheQuestionReadsAsShown) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // In the third row the argument is a, backslash, quote, b. The backslash is doubled and the
  // quote gets one of its own, which makes three backslashes before the quote.
  const Case cases[] = {
      {{"--port", "a b", "", "say \"hi\""}, R"(node --port "a b" "" "say \"hi\"")"},
      {{"it's", "back\\slash", "tab\there", "nbsp\u00a0x", "é"},
       "node \"it's\" \"back\\\\slash\" \"tab\there\" \"nbsp\u00a0x\" é"},
      {{"a\\\"b"}, R"(node "a\\\"b")"},
      {{}, "node"},
  };
  for (const Case& c : cases) {
    platform::ScriptedDialogs dialogs;
    dialogs.add_answer(platform::ScriptedDialogs::Answer::kYes);
    auto run = ask_consent(dialogs, {"Tool", "node", c.args, "/usr/bin/node"});
    // Two layers: whether the dialog gave an answer, and whether that answer was yes.
    ASSERT_TRUE(run && *run);
    ASSERT_EQ(dialogs.questions().size(), 1u);
    EXPECT_EQ(dialogs.questions()[0],
              (platform::YesNoQuestion{
                  "Run a plugin’s program?",
                  "Tool wants to run this program on this computer:\n\n" + c.line +
                      "\n\nThe program is /usr/bin/node. It can read and change anything you can.",
                  "Run program", "Keep off"}));
  }
}

TEST(ProgramConsent, ADialogThatFailsIsNoAnswer) {
  platform::ScriptedDialogs dialogs;
  // Answers are used up in the order they were added, so the first question gets No and the second
  // fails.
  dialogs.add_answer(platform::ScriptedDialogs::Answer::kNo);
  dialogs.add_answer(platform::ScriptedDialogs::Answer::kFail);
  const ConsentRequest request{"Tool", "node", {}, "/usr/bin/node"};
  auto no = ask_consent(dialogs, request);
  // A No is a value and not an error, which lets a caller tell a refusal from a dialog that did
  // not work.
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  auto failed = ask_consent(dialogs, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(failed.error().message(), "StorLoom could not start the plugin’s program.");
  // The reason travels in the error's detail, while the message stays the general one.
  EXPECT_TRUE(failed.error().detail("cause").is_string());
}

// The answer here is a No, and it matches like a Yes would. Texts are compared exactly, so "node "
// with a space is another command; arguments must agree in number and order, so neither a swapped
// pair nor a shorter list matches.
TEST(ProgramConsent, ARememberedAnswerMatchesOnlyItsPackageCommandAndArgs) {
  const ProgramAnswer answer{"h1", "node", {"a", "b"}, false};
  EXPECT_EQ(matching_answer(answer, "h1", "node", {"a", "b"}), answer);
  EXPECT_EQ(matching_answer(answer, "h2", "node", {"a", "b"}), std::nullopt);
  EXPECT_EQ(matching_answer(answer, "h1", "node ", {"a", "b"}), std::nullopt);
  EXPECT_EQ(matching_answer(answer, "h1", "node", {"b", "a"}), std::nullopt);
  EXPECT_EQ(matching_answer(answer, "h1", "node", {"a"}), std::nullopt);
  EXPECT_EQ(matching_answer(std::nullopt, "h1", "node", {"a", "b"}), std::nullopt);
}

}  // namespace
}  // namespace storloom::plugins::process
