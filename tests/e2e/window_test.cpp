// The real window under a display: the shipped front end from the asset table, the bridge, the
// permission table, events, the page's dialogs and links, the schemes and the log channel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_window.h"
#include "framework/app.h"
#include "framework/asset_scope.h"
#include "framework/context.h"
#include "framework/log.h"
#include "json/json.h"
#include "loopback_server.h"
#include "page_driver.h"
#include "shell/gtk/confirm_dialog.h"
#include "shell/gtk/main_window.h"
#include "support/temp_dir.h"

namespace storloom::e2e {
namespace {

using shell::gtk::MainWindow;

// Opens one real main window for a whole suite and checks, through scripts run in its page, what
// the page, the bridge and the GTK shell do together. Suite setup builds the context, then the
// app, then the window on top of both, and keeps them in static fields. Tests send a JavaScript
// body to the page and compare the JSON text that comes back, or wait in spin_until for an effect
// that arrives later. The window reports opened and refused addresses into shared lists, so a test
// that reads a list empties it first. The last test needs no window and checks the asset table of
// a fresh context.
std::string js_string(const std::string& text) { return json::value_to_string(json::Value(text)); }

class WindowTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The environment comes first because GLib remembers the XDG
  // directories once it has been asked for them. A failed ASSERT leaves this function early with
  // window_ still null, a state that teardown checks for.
  static void SetUpTestSuite() {
    ::setenv("USER", "ada-e2e", 1);
    dir_ = new testing::TempDir();
    // The web view keeps its data and cache below these; keep them out of the real home.
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_->path() / "cache").c_str(), 1);
    ASSERT_TRUE(
        framework::init_log({.folder = dir_->path() / "logs", .to_stdout = false}).has_value());
    auto built = framework::generated_context();
    ASSERT_TRUE(built.has_value()) << built.error();
    context_ = std::make_shared<const framework::Context>(std::move(*built));
    auto app = new_app(dir_->path(), std::make_shared<shell::gtk::ConfirmDialogs>());
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    // The first two callbacks record addresses that were handed out for opening and navigations
    // that were turned away. The last one nulls window_, which is how teardown learns that the
    // window has gone.
    auto window = open_main_window({context_, app_, "",
                                    [](const std::string& address) { opened_.push_back(address); },
                                    [](const std::string& address) { refused_.push_back(address); },
                                    [] { window_ = nullptr; }});
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = *window;
  }

  // Closes in the reverse order of setup. The wait for window_ to become null keeps the context
  // and the app held here until the window is done with them. The temporary folder goes last
  // because the log and the web view's data live in it.
  static void TearDownTestSuite() {
    if (window_ != nullptr) window_->close();
    spin_until([] { return window_ == nullptr; });
    framework::shutdown_log();
    app_.reset();
    context_.reset();
    delete dir_;
  }

  static WebKitWebView* view() { return window_->view(); }
  // The body may use await and return. Its result comes back as JSON text, so a string keeps its
  // quotes: a text of StorLoom is compared with "\"StorLoom\"", and a number with "1". A script
  // error turns into text beginning with "threw: ", so a failed comparison prints the reason.
  static std::string page(const std::string& body) {
    auto result = run_in_page(view(), body);
    return result ? *result : "threw: " + result.error();
  }
  static std::string address() { return webkit_web_view_get_uri(view()); }

  // Static because the test framework makes a new fixture object for each test, while the window
  // and what it rests on must last for the suite.
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<const framework::Context> context_;
  static inline std::shared_ptr<framework::App> app_;
  static inline MainWindow* window_ = nullptr;
  static inline std::vector<std::string> opened_;
  static inline std::vector<std::string> refused_;
};

TEST_F(WindowTest, LoadsTheFrontEndFromTheAssetTableUnderItsPolicy) {
  EXPECT_EQ(address(), "storloom-app://localhost/index.html");
  EXPECT_EQ(page("return document.getElementById('product').textContent;"), "\"StorLoom\"");
  EXPECT_EQ(page("return document.getElementById('project').textContent;"), "\"No project open\"");
  EXPECT_EQ(page("return document.getElementById('problem').hidden;"), "true");
  EXPECT_EQ(page("return document.title;"), "\"StorLoom\"");
  EXPECT_EQ(page("return typeof window.__STORLOOM__;"), "\"object\"");
  EXPECT_EQ(page("return window.isSecureContext;"), "true");
  // The policy came with the page: no eval, no inline script.
  EXPECT_EQ(page("try { eval('1'); return 'evaluated'; } catch (e) { return e.name; }"),
            "\"EvalError\"");
  EXPECT_EQ(gtk_window_get_title(window_->window()), std::string("StorLoom"));
}

TEST_F(WindowTest, ShowsTheSessionTheCoreAnswers) {
  // The envelope is an object with either an ok or an err member. It is parsed here rather than
  // compared as text because only one nested field matters.
  std::string envelope = page("return await window.__STORLOOM__.invoke('storloom_session', {});");
  auto value = json::parse_strict(envelope);
  ASSERT_TRUE(value.has_value()) << envelope;
  ASSERT_TRUE(value->contains("ok")) << envelope;
  // The name is the USER value that suite setup put in the environment, not the account running
  // the test.
  EXPECT_EQ((*value)["ok"]["actor"]["displayName"], "ada-e2e");
  EXPECT_EQ(page("return document.getElementById('actor').textContent;"), "\"Working as ada-e2e\"");
}

TEST_F(WindowTest, AnswersEachCallThroughThePermissionTable) {
  struct Case {
    std::string name;
    std::string envelope;
  };
  // The rows cover three outcomes: a command refused by the permission table, one that fails with
  // a different error because this computer has no such feature, and ones that are answered.
  const std::vector<Case> cases = {
      {"storloom_lock_acquire", R"({"err":"Command storloom_lock_acquire not allowed by ACL"})"},
      {"storloom_rag_query", R"({"err":"Command storloom_rag_query not allowed by ACL"})"},
      {"plugin:dialog|message", R"({"err":"Command plugin:dialog|message not allowed by ACL"})"},
      {"plugin:window|close", R"({"err":"Command plugin:window|close not allowed by ACL"})"},
      {"plugin:webview|internal_toggle_devtools",
       R"({"err":"Command plugin:webview|internal_toggle_devtools not allowed by ACL"})"},
      {"plugin:storloom-share|share",
       R"({"err":"Command plugin:storloom-share|share not allowed by ACL"})"},
      {"plugin:menu|new",
       R"({"err":"Command plugin:menu|new is not available in StorLoom on this computer"})"},
      {"plugin:app|name", R"({"ok":"StorLoom"})"},
      {"plugin:app|version", R"({"ok":"0.1.4"})"},
      {"plugin:window|title", R"({"ok":"StorLoom"})"},
  };
  for (const Case& c : cases) {
    // The page stringifies the envelope itself, so the result is a JSON string that holds JSON.
    // Passing the expected envelope through js_string adds the same layer: {"ok":"StorLoom"}
    // becomes "{\"ok\":\"StorLoom\"}". The comparison is therefore exact, down to the order of
    // keys.
    EXPECT_EQ(page("return JSON.stringify(await window.__STORLOOM__.invoke(" + js_string(c.name) +
                   ", {}));"),
              js_string(c.envelope))
        << c.name;
  }
}

TEST_F(WindowTest, HearsTheEventsTheCoreSendsFromAnyThread) {
  // The list and the unlisten function are stored on window because later page calls run separate
  // bodies and could not see local variables of this one.
  ASSERT_EQ(page(R"(
    window.__seen = [];
    window.__unlisten = await window.__STORLOOM__.listen('storloom://index-updated',
        (p) => window.__seen.push(['index', p]));
    await window.__STORLOOM__.listen('storloom://backup', (p) => window.__seen.push(['backup', p]));
    return true;)"),
            "true");
  std::thread sender([] {
    ASSERT_TRUE(framework::emit_event(*app_, "storloom://index-updated", {{"at", 42}}).has_value());
  });
  // This thread blocks in join while the other one emits, so an emit that waited for the main loop
  // would hang here. Delivery to the page happens afterwards, which is why the count is polled.
  sender.join();
  ASSERT_TRUE(spin_until([] { return page("return window.__seen.length;") == "1"; }));
  EXPECT_EQ(page("return window.__seen;"), R"([["index",{"at":42}]])");

  // Once unlistened, the event no longer arrives; one sent after it still does.
  page("window.__unlisten(); return true;");
  spin_until([] { return true; });
  ASSERT_TRUE(framework::emit_event(*app_, "storloom://index-updated", {{"at", 43}}).has_value());
  ASSERT_TRUE(framework::emit_event(*app_, "storloom://backup", {{"state", "idle"}}).has_value());
  // The backup event serves as a marker. It is sent second, so finding it as entry 1 shows that
  // the event carrying 43 was not delivered ahead of it, without waiting a fixed time for
  // something that should not come.
  ASSERT_TRUE(spin_until([] { return page("return window.__seen.length;") == "2"; }));
  EXPECT_EQ(page("return window.__seen[1];"), R"(["backup",{"state":"idle"}])");
}

TEST_F(WindowTest, ThePagesOwnDialogsAreRefused) {
  // A refusal reaches the page as a rejected promise. Without the await the catch would miss it.
  EXPECT_EQ(page("try { await window.confirm('Delete the scene?'); return 'answered'; }"
                 " catch (e) { return String(e); }"),
            "\"Command plugin:dialog|confirm not allowed by ACL\"");
  // A result of undefined comes back as the bare word without quotes, which tells it apart from a
  // string.
  EXPECT_EQ(page("return window.alert('Saved.');"), "undefined");
}

TEST_F(WindowTest, BlankLinksGoToTheOpenerAndNeverNavigate) {
  // The list is shared by the suite, so addresses left by an earlier test would upset the exact
  // comparison below.
  opened_.clear();
  page(R"(
    for (const href of ['https://storloom.example/help?topic=1', 'mailto:team@storloom.example',
                        'file:///etc/passwd']) {
      const a = document.createElement('a');
      a.href = href;
      a.target = '_blank';
      a.textContent = href;
      document.body.appendChild(a);
      a.click();
      a.remove();
    }
    return true;)");
  // Three links are clicked but two addresses are expected: the file link, clicked last, must be
  // dropped.
  ASSERT_TRUE(spin_until([] { return opened_.size() >= 2; }));
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://storloom.example/help?topic=1",
                                               "mailto:team@storloom.example"}));
  // The opener's own rule refuses what the page asks for directly.
  EXPECT_EQ(page("return JSON.stringify(await window.__STORLOOM__.invoke('plugin:shell|open',"
                 " {path: 'file:///etc/passwd'}));"),
            js_string(R"({"err":"The address file:///etc/passwd is not one StorLoom opens"})"));
  // Checked again after another round trip to the page, which gives a late third address time to
  // show up and also covers the direct request just made.
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_EQ(address(), "storloom-app://localhost/index.html");
}

TEST_F(WindowTest, RefusesToLeaveTheAppsOrigin) {
  // A real server, so that a navigation that got through would load.
  LoopbackPageServer server;
  std::string elsewhere = "http://127.0.0.1:" + std::to_string(server.port()) + "/elsewhere";
  refused_.clear();
  // The timer lets this script return its result before the navigation begins. Setting the
  // location directly could disturb the page while the call is still waiting for its answer.
  page("setTimeout(() => { location.href = " + js_string(elsewhere) + "; }, 0); return true;");
  ASSERT_TRUE(spin_until([] { return !refused_.empty(); }));
  EXPECT_EQ(refused_.front(), elsewhere);
  EXPECT_EQ(address(), "storloom-app://localhost/index.html");
  // The bridge object must still be there, so the refused navigation has not cost the page its
  // working state.
  EXPECT_EQ(page("return typeof window.__STORLOOM__;"), "\"object\"");
}

TEST_F(WindowTest, TheAssetSchemeServesOnlyAllowedFiles) {
  // A 1 × 1 PNG.
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto file =
      dir_->write("pictures/dot.png", std::string(reinterpret_cast<const char*>(png), sizeof png));
  // An image element turns the outcome into one word, load or error. The same script runs twice
  // with the same address, before and after the file is allowed, so the permission is the one
  // thing that changes between the two results.
  std::string load =
      "return await new Promise((resolve) => { const i = new Image();"
      " i.onload = () => resolve('load'); i.onerror = () => resolve('error');"
      " i.src = " +
      js_string("asset://localhost" + file.string()) + "; });";
  EXPECT_EQ(page(load), "\"error\"") << "nothing is allowed at start";
  ASSERT_TRUE(app_->state<framework::AssetScope>()->allow(file));
  EXPECT_EQ(page(load), "\"load\"");
}

TEST_F(WindowTest, ThePagesLogRecordsAreRedactedAndFiltered) {
  // Both calls are awaited so that the records have been answered before the file is read. Level 5
  // is written as an error, while the level 2 record must not reach the file.
  page(R"(
    await window.__STORLOOM__.invoke('plugin:log|log',
        {level: 5, message: 'upload failed https://s.example/u?sig=abc with Bearer xyz'});
    await window.__STORLOOM__.invoke('plugin:log|log', {level: 2, message: 'a debug-only record'});
    return true;)");
  std::string log = testing::TempDir::read(dir_->path() / "logs" / "StorLoom.log");
  EXPECT_NE(log.find("[error] upload failed https://s.example/u?[redacted] with Bearer [redacted]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("a debug-only record"), std::string::npos);
  // Searches the whole log, so a second, unredacted copy of the address elsewhere would fail too.
  EXPECT_EQ(log.find("sig=abc"), std::string::npos);
}

TEST_F(WindowTest, OpensAtItsSizeAndKeepsItsMinimum) {
  int width = 0, height = 0;
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_EQ(width, 1440);
  EXPECT_EQ(height, 900);
  // Asks for less than the minimum in both directions, so the window has to stop shrinking at 960
  // by 600 or above.
  gtk_window_resize(window_->window(), 400, 300);
  // A resize takes effect only once the main loop has run. Reading the size at once could return
  // the old 1440 by 900, which would satisfy the minimum without testing it.
  spin_until(
      [&] {
        gtk_window_get_size(window_->window(), &width, &height);
        return width < 1440;
      },
      std::chrono::seconds(5));
  gtk_window_get_size(window_->window(), &width, &height);
  EXPECT_GE(width, 960);
  EXPECT_GE(height, 600);
  // Puts the shared window back to its opening size for whatever test runs next.
  gtk_window_resize(window_->window(), 1440, 900);
}

TEST(EmbeddedFrontEnd, HashesEveryScriptItServesAndFallsBackToTheIndex) {
  auto context = framework::generated_context();
  ASSERT_TRUE(context.has_value());
  const framework::AssetSource& assets = context->assets;
  // A multiset ignores order but counts repeats, so two scripts with the same bytes must give two
  // equal hashes on both sides.
  std::multiset<std::string> expected;
  for (std::string_view path : assets.paths()) {
    auto file = assets.serve(path);
    ASSERT_TRUE(file.has_value()) << path;
    if (file->content_type != "text/javascript") continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(file->bytes.data(), file->bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // SHA-256 yields 32 bytes, which base64 turns into 44 characters. EVP_EncodeBlock adds a
    // terminating zero, so 45 of the 64 bytes are used and the buffer can be read as a C string.
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    expected.insert("'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'");
  }
  // Without this, a table with no scripts and no hashes would pass the comparison below.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(
      std::multiset<std::string>(assets.global_hashes().begin(), assets.global_hashes().end()),
      expected);
  // Paths that belong to the page's own routing get the index, so that opening one directly still
  // loads the front end.
  for (std::string_view route : {"/", "/projects/1/script", "/settings"}) {
    auto file = assets.serve(route);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, "/index.html") << route;
  }
}

}  // namespace
}  // namespace storloom::e2e
