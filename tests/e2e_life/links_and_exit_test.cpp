// The real window under Xvfb: links reach it from a second launch and from its own launch, and
// every way of ending it (window closed, SIGTERM, SIGINT) goes through the exit path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "x_close.h"

namespace storloom::testing {
namespace {

namespace fs = std::filesystem;
constexpr auto kBound = std::chrono::seconds(90);

// Waits, within the bound, until `ready` holds.
bool eventually(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

// A child's exit status once it ended within the bound; none while it still runs.
std::optional<int> wait_exit(pid_t pid) {
  std::optional<int> result;
  eventually([&] {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  });
  return result;
}

class LinksAndExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
    const fs::path& d = dir_.path();
    env_ = {"HOME=" + d.string(),
            "XDG_DATA_HOME=" + (d / "data").string(),
            "XDG_CONFIG_HOME=" + (d / "config").string(),
            "XDG_STATE_HOME=" + (d / "state").string(),
            "XDG_CACHE_HOME=" + (d / "cache").string(),
            "XDG_RUNTIME_DIR=" + (d / "run").string(),
            "STORLOOM_PROBE_DIR=" + d.string(),
            "PATH=/usr/bin:/bin",
            "NO_AT_BRIDGE=1"};  // no accessibility bus under Xvfb
    // The X server under test may want its authority file (xvfb-run makes one).
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    }
  }

  void TearDown() override {
    if (probe_ > 0 && !wait_exit_now(probe_)) {
      ::kill(probe_, SIGKILL);
      ::waitpid(probe_, nullptr, 0);
    }
  }

  static bool wait_exit_now(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }

  pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  void start_probe(const std::vector<std::string>& arguments) {
    probe_ = spawn(beside_program(STORLOOM_PROBE_EXE), arguments);
    ASSERT_GT(probe_, 0);
    // A probe that could not start ends the wait at once.
    bool ended = false;
    ASSERT_TRUE(eventually([&] {
      int status = 0;
      ended = ::waitpid(probe_, &status, WNOHANG) == probe_;
      return ended || page().value("ready", false);
    }));
    if (ended) probe_ = -1;
    ASSERT_FALSE(ended) << "the probe ended before its page was ready";
    ASSERT_TRUE(page().value("ready", false))
        << "the page never became ready: " << json::value_to_string(page());
    // ps, top, pgrep and killall know the process by its main thread's name: the program's own,
    // with the window up.
    EXPECT_EQ(TempDir::read("/proc/" + std::to_string(probe_) + "/comm"), "e2e_life_probe\n");
  }

  json::Value page() {
    std::error_code error;
    if (!fs::exists(dir_.path() / "page.json", error)) return json::Value::object();
    auto parsed = json::parse_strict(TempDir::read(dir_.path() / "page.json"));
    return parsed && parsed->is_object() ? *parsed : json::Value::object();
  }

  // The open project's folder as the page's first command saw it (empty: none).
  json::Value open_project_path() {
    json::Value p = page();
    if (!p.contains("environment") || !p["environment"].is_object()) return "no environment";
    return p["environment"].value("projectPath", json::Value("no projectPath"));
  }

  bool page_list_has(const char* list, const std::string& text) {
    json::Value p = page();
    if (!p.contains(list)) return false;
    for (const auto& item : p[list]) {
      if (item.is_string() && item.get<std::string>() == text) return true;
    }
    return false;
  }

  void expect_exit_path(pid_t pid) {
    auto status = wait_exit(pid);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    probe_ = -1;
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(dir_.path() / "exit-hook")) << "the exit hook did not run";
    // The last record is written before the process ends.
    EXPECT_NE(log_text().find("storloom: exiting"), std::string::npos) << log_text();
  }

  std::string log_text() const {
    return TempDir::read(dir_.path() / "state" / "org.storloom.app" / "logs" / "StorLoom.log");
  }

  TempDir dir_;
  std::vector<std::string> env_;
  pid_t probe_ = -1;
};

TEST_F(LinksAndExitTest, SecondLaunchHandsItsLinkToTheRunningWindowThenSigtermEndsIt) {
  start_probe({});
  pid_t second = spawn(beside_program(STORLOOM_EXE), {"--open-url", "STORLOOM://Open/Scene-7"});
  auto second_status = wait_exit(second);
  ASSERT_TRUE(second_status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*second_status, 0);
  // The scheme arrives lower-cased, the rest as it was given.
  EXPECT_TRUE(eventually([&] { return page_list_has("events", "storloom://Open/Scene-7"); }))
      << json::value_to_string(page());
  EXPECT_TRUE(eventually([&] { return page_list_has("taken", "storloom://Open/Scene-7"); }))
      << json::value_to_string(page());

  ASSERT_EQ(::kill(probe_, SIGTERM), 0);
  expect_exit_path(probe_);
}

// A sign-in that returns through the callback scheme: the second launch's URL ends the wait the
// page started, and never reaches the page as a link.
TEST_F(LinksAndExitTest, SecondLaunchWithTheCallbackSchemeEndsTheSignInWait) {
  env_.push_back("STORLOOM_PROBE_SIGNIN=1");
  start_probe({});
  ASSERT_TRUE(eventually([&] { return page().value("signinListening", false); }))
      << json::value_to_string(page());
  pid_t second = spawn(STORLOOM_EXE, {"--open-url", "org.storloom.app://callback?code=c&state=s"});
  auto second_status = wait_exit(second);
  ASSERT_TRUE(second_status.has_value()) << "the second launch did not end";
  EXPECT_EQ(*second_status, 0);
  const json::Value signed_in = *json::parse_strict(R"({"ok": {"code": "c", "state": "s"}})");
  EXPECT_TRUE(eventually([&] { return page().value("signin", json::Value()) == signed_in; }))
      << json::value_to_string(page());
  json::Value p = page();
  EXPECT_TRUE(p["events"].empty() && p["taken"].empty()) << json::value_to_string(p);
  EXPECT_EQ(p["errors"], json::Value::array()) << json::value_to_string(p);

  ASSERT_EQ(::kill(probe_, SIGTERM), 0);
  expect_exit_path(probe_);
}

TEST_F(LinksAndExitTest, FirstLaunchByLinkFindsItInTheTakenListThenClosingTheWindowEndsIt) {
  start_probe({"--open-url", "storloom:first"});
  EXPECT_TRUE(eventually([&] { return page_list_has("taken", "storloom:first"); }))
      << json::value_to_string(page());

  ASSERT_TRUE(eventually([&] { return request_window_close(probe_, "StorLoom"); }));
  expect_exit_path(probe_);
}

// The start-up project opens before the page's first command and is remembered as recent; one
// that cannot open leaves the window up with no project and one error record.
TEST_F(LinksAndExitTest, StartupProjectFromTheEnvironmentIsOpenForTheFirstCommand) {
  const fs::path project = dir_.path() / "stories" / "Harbour";
  dir_.write("stories/Harbour/project.storloom.json", R"({"name": "Harbour", "id": "h-1"})");
  env_.push_back("STORLOOM_PROJECT=" + project.string());
  start_probe({});
  const std::string opened = fs::canonical(project).string();
  EXPECT_EQ(open_project_path(), json::Value(opened)) << json::value_to_string(page());

  auto recent = json::parse_strict(
      TempDir::read(dir_.path() / "data" / "org.storloom.app" / "recent-projects.json"));
  ASSERT_TRUE(recent.has_value());
  EXPECT_NE(json::value_to_string(*recent).find("Harbour"), std::string::npos)
      << json::value_to_string(*recent);

  ASSERT_EQ(::kill(probe_, SIGTERM), 0);
  expect_exit_path(probe_);
}

TEST_F(LinksAndExitTest, StartupProjectThatCannotOpenLeavesTheWindowWithoutAProject) {
  const fs::path missing = dir_.path() / "no such story";
  start_probe({missing.string()});
  EXPECT_EQ(open_project_path(), json::Value(""))  // the environment's "no project"
      << json::value_to_string(page());

  ASSERT_EQ(::kill(probe_, SIGTERM), 0);
  expect_exit_path(probe_);
  const std::string log = log_text();
  EXPECT_NE(log.find("storloom: could not open " + missing.string() + ": "), std::string::npos)
      << log;
  const fs::path recent = dir_.path() / "data" / "org.storloom.app" / "recent-projects.json";
  if (fs::exists(recent)) {
    EXPECT_EQ(TempDir::read(recent).find("no such story"), std::string::npos);
  }
}

TEST_F(LinksAndExitTest, SigintEndsThroughTheExitPathToo) {
  start_probe({});
  ASSERT_EQ(::kill(probe_, SIGINT), 0);
  expect_exit_path(probe_);
}

}  // namespace
}  // namespace storloom::testing
