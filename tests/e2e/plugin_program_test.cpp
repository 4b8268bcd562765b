// A plugin's program started from the real window: the page asks for the start, the consent
// dialog on the X server is answered with a click, and the page itself then talks to the program
// on http://127.0.0.1 with the bearer token, under the window's content security policy and
// WebKit's rules for cross-origin requests (the program answers the CORS preflight). A start
// after a stop finds the answer remembered and shows no dialog.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app_window.h"
#include "codec/base64.h"
#include "framework/context.h"
#include "json/json.h"
#include "page_driver.h"
#include "screen.h"
#include "shell/gtk/confirm_dialog.h"
#include "shell/gtk/main_window.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::e2e {
namespace {

constexpr const char* kConsentTitle = "Run a plugin’s program?";

std::string js(const json::Value& value) { return json::value_to_string(value); }

class PluginProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The web view keeps its data and cache below these; keep them out of the real home.
    ::setenv("XDG_DATA_HOME", (dir_.path() / "web-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "web-cache").c_str(), 1);
    auto built = framework::generated_context();
    ASSERT_TRUE(built.has_value()) << built.error();
    context_ = std::make_shared<const framework::Context>(std::move(*built));
    auto dialogs = std::make_shared<shell::gtk::ConfirmDialogs>(
        [this, shown = screen_.on_shown()](GtkWidget* dialog) {
          ++asked_;
          shown(dialog);
        });
    auto app = new_app(dir_.path(), std::move(dialogs));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    auto window = open_main_window({context_, app_, "", [](const std::string&) {},
                                    [](const std::string&) {}, [this] { window_ = nullptr; }});
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = *window;
  }

  void TearDown() override {
    if (window_ != nullptr) window_->close();
    spin_until([this] { return window_ == nullptr; });
    // Dropping the App drops the programs' registry, which stops every program left.
    app_.reset();
  }

  std::string page(const std::string& body) {
    auto result = run_in_page(window_->view(), body);
    return result ? *result : "threw: " + result.error();
  }

  // The page calls a command through the bridge; the answer's envelope as JSON.
  json::Value invoke(const std::string& command, const json::Value& args) {
    const std::string text = page("return await window.__STORLOOM__.invoke(" +
                                  js(json::Value(command)) + ", " + js(args) + ");");
    auto value = json::parse_strict(text);
    if (!value) return json::Value(text);
    return *value;
  }

  // The page starts the program while the person answers the consent dialog with the button at
  // `button` (0 "Run program", 1 "Keep off").
  json::Value start_answering(std::size_t button, ShownDialog& shown) {
    std::thread person([&] {
      shown = screen_.wait_for(kConsentTitle);
      if (shown.widget != nullptr) click(shown.widget, button);
    });
    json::Value answer = invoke("storloom_plugins_start_process", {{"pluginId", kPluginId}});
    person.join();
    return answer;
  }

  // The page's own requests to the program: with the token, without it, with another token.
  std::string talk(const std::string& url, const std::string& token) {
    return page("const url = " + js(json::Value(url)) + ", token = " + js(json::Value(token)) +
                R"(;
      const ask = async (headers) => {
        try {
          const r = await fetch(`${url}/storloom`,
                                {method: 'POST', headers, body: '{"kind":"poll"}'});
          return `${r.status} ${await r.text()}`;
        } catch (e) {
          return e.name;
        }
      };
      const json = {'content-type': 'application/json'};
      return [await ask({...json, authorization: `Bearer ${token}`}),
              await ask(json),
              await ask({...json, authorization: `Bearer ${token.replace(/.$/, 'x')}`})];)");
  }

  std::string program_log() const {
    return testing::TempDir::read(dir_.path() / "data" / "plugins" / kPluginId / "program.log");
  }

  static constexpr const char* kPluginId = "com.acme.tool";

  testing::TempDir dir_;
  Screen screen_;
  std::atomic<int> asked_{0};
  std::shared_ptr<const framework::Context> context_;
  std::shared_ptr<framework::App> app_;
  shell::gtk::MainWindow* window_ = nullptr;
};

TEST_F(PluginProgramTest, ThePageTalksToTheProgramItStartedWithItsToken) {
  // A project, and a plugin whose program is the test program serving as a plugin does.
  auto project = dir_.write("novel/project.storloom.json", R"({"id": "proj-1", "name": "Novel"})");
  ASSERT_TRUE(
      invoke("storloom_open_project", {{"path", project.parent_path().string()}}).contains("ok"));
  const std::string script = "#!/bin/sh\nexec '" +
                             testing::beside_program(STORLOOM_PROGRAM_FIXTURE).string() +
                             "' \"$@\"\n";
  json::Value install =
      invoke("storloom_plugins_install", {{"manifest",
                                           {{"id", kPluginId},
                                            {"name", "Tool"},
                                            {"runtime",
                                             {{"kind", "process"},
                                              {"command", "./run.sh"},
                                              {"args", json::Value::array({"serve"})}}}}},
                                          {"files", {{"run.sh", codec::base64_encode(script)}}},
                                          {"installedAt", "2026-01-01T00:00:00Z"}});
  ASSERT_TRUE(install.contains("ok")) << js(install);
  ASSERT_TRUE(invoke("storloom_plugins_set_enabled", {{"pluginId", kPluginId}, {"enabled", true}})
                  .contains("ok"));

  // The first start asks; the person clicks "Run program".
  ShownDialog shown;
  json::Value first = start_answering(0, shown);
  ASSERT_TRUE(first.contains("ok")) << js(first);
  EXPECT_EQ(shown.labels, (std::vector<std::string>{"Run program", "Keep off"}));
  EXPECT_NE(shown.secondary.find("Tool wants to run this program on this computer:\n\n"
                                 "./run.sh serve\n\n"),
            std::string::npos)
      << shown.secondary;
  const std::string url = first["ok"]["url"];
  const std::string token = first["ok"]["token"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  // The page reaches the program across origins; only the request with the token gets the
  // program's answer.
  EXPECT_EQ(talk(url, token), R"(["200 {\"ok\":true}","401 ","401 "])");
  // WebKit asked first, from the page's own origin, for the authorization header.
  EXPECT_NE(program_log().find("preflight=storloom-app://localhost authorization"),
            std::string::npos)
      << program_log();

  // The policy lets plain HTTP reach 127.0.0.1 only: the same program by another name is
  // refused before any request leaves the page.
  const std::string by_name = "http://localhost:" + url.substr(url.rfind(':') + 1);
  EXPECT_EQ(page(R"(
      const refused = [];
      document.addEventListener('securitypolicyviolation', (e) => refused.push(e.blockedURI));
      let outcome;
      try {
        outcome = (await fetch()" +
                 js(json::Value(by_name + "/storloom")) + R"()).status;
      } catch (e) {
        outcome = e.name;
      }
      // The report of the violation may come after the fetch failed.
      for (let i = 0; i < 500 && refused.length === 0; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      return [outcome, refused.length > 0 && refused[0].startsWith('http://localhost:')];)"),
            R"(["TypeError",true])");

  // While it runs, a second start answers the same program, without a dialog.
  json::Value again = invoke("storloom_plugins_start_process", {{"pluginId", kPluginId}});
  EXPECT_EQ(js(again), js(first));
  EXPECT_EQ(asked_.load(), 1);

  // Stopped and started again: the remembered answer starts a new program without a dialog,
  // and the page reaches it with its new token.
  EXPECT_EQ(js(invoke("storloom_plugins_stop_process", {{"pluginId", kPluginId}})),
            R"({"ok":null})");
  json::Value restarted = invoke("storloom_plugins_start_process", {{"pluginId", kPluginId}});
  ASSERT_TRUE(restarted.contains("ok")) << js(restarted);
  EXPECT_EQ(asked_.load(), 1);
  const std::string new_token = restarted["ok"]["token"];
  EXPECT_NE(new_token, token);
  EXPECT_EQ(talk(restarted["ok"]["url"], new_token), R"(["200 {\"ok\":true}","401 ","401 "])");
  EXPECT_EQ(talk(restarted["ok"]["url"], token), R"(["401 ","401 ","401 "])");
}

}  // namespace
}  // namespace storloom::e2e
