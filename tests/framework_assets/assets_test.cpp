/*
 * Checks the embedded front end against the fixture folder it stands for, then the security
 * policy, the application context and the version parser. Assets are looked up by path, with a
 * fallback to pages for paths that have no file. Script hashes are computed here independently
 * from the served bytes, in the form the policy takes as script sources. The context tests then
 * check the identity, the main window and the permissions assembled around the same front end.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "framework/context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::framework {

// Declared outside the unnamed namespace: inside it, the name would have internal linkage and
// could not refer to a definition in another source file.
const framework::AssetTable& fixture_front_end();

namespace {

namespace fs = std::filesystem;
const fs::path kFixture = testing::beside_program(STORLOOM_FIXTURE_DIR);

// Gives the source expression a content security policy uses for a script, single quotes included.
// A SHA-256 digest has 32 bytes, which become 44 base64 characters; EVP_EncodeBlock adds a
// terminating zero, so 45 of the 64 bytes are used and the buffer can be read as a C string.
std::string script_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

// Compares both ways: each file on disk is served with the same bytes, and the stored paths name
// nothing that is not on disk.
TEST(AssetSource, ServesEveryFileOfTheBuildOutputByteForByte) {
  framework::AssetSource source(fixture_front_end());
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (!entry.is_regular_file()) continue;
    // generic_string() writes forward slashes on every platform, which matches the form of the
    // keys, such as "/guide/index.html".
    std::string key = "/" + fs::relative(entry.path(), kFixture).generic_string();
    on_disk.insert(key);
    auto file = source.serve(key);
    ASSERT_TRUE(file.has_value()) << key;
    EXPECT_EQ(file->path, key);
    EXPECT_EQ(file->bytes, testing::TempDir::read(entry.path())) << key;
  }
  std::vector<std::string_view> stored = source.paths();
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), on_disk);
}

TEST(AssetSource, AnswersContentTypesByExtension) {
  framework::AssetSource source(fixture_front_end());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/entry-Ab12Cd34.js", "text/javascript"},
      {"/assets/style-Zz99Yy88.css", "text/css"},
      {"/assets/noise.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    auto file = source.serve(path);
    ASSERT_TRUE(file.has_value()) << path;
    EXPECT_EQ(file->content_type, type) << path;
  }
}

// A path without a file of its own is tried as a page ("/about" gives "/about.html") and as a
// folder ("/guide" gives "/guide/index.html"), and otherwise ends at the root page. A missing
// script therefore gets the root page too, not an error. "/INDEX.HTML" is answered in this last
// way and not by ignoring case, as the exact lookups below show.
TEST(AssetSource, FallsBackLikeASinglePageFrontEnd) {
  framework::AssetSource source(fixture_front_end());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/projects/42/script", "/index.html"},
      {"/assets/missing-00000000.js", "/index.html"},
      {"/INDEX.HTML", "/index.html"},
      {"index.html", "/index.html"},
  };
  for (const auto& [request, answered] : cases) {
    auto file = source.serve(request);
    ASSERT_TRUE(file.has_value()) << request;
    EXPECT_EQ(file->path, answered) << request;
  }
  // Exact lookups never guess.
  EXPECT_EQ(source.find("/INDEX.HTML"), nullptr);
  EXPECT_EQ(source.find("/index.htm"), nullptr);
  EXPECT_EQ(source.find("/index.html/"), nullptr);
  EXPECT_NE(source.find("/index.html"), nullptr);
}

// Multisets make the count matter: two scripts with equal bytes need two hashes.
TEST(AssetSource, HasOneScriptHashPerScriptEqualToTheServedBytes) {
  framework::AssetSource source(fixture_front_end());
  std::multiset<std::string> expected;
  for (std::string_view path : source.paths()) {
    auto file = source.serve(path);
    ASSERT_TRUE(file.has_value());
    if (file->content_type == "text/javascript") expected.insert(script_source(file->bytes));
  }
  // The begin and end iterators come from separate calls, so global_hashes() has to give access to
  // one stored list; the same holds for page_hashes() below.
  std::multiset<std::string> actual(source.global_hashes().begin(), source.global_hashes().end());
  EXPECT_EQ(actual, expected);
  // Without this, a fixture with no scripts would make the comparison pass on two empty lists.
  EXPECT_FALSE(actual.empty());
}

// Inline scripts are hashed over the text between their tags and kept per page. The comparison is
// on vectors, so order counts here. A page without inline scripts, and a path that is no page,
// give an empty list.
TEST(AssetSource, HashesEachPagesInlineScripts) {
  framework::AssetSource source(fixture_front_end());
  std::vector<std::string> index(source.page_hashes("/index.html").begin(),
                                 source.page_hashes("/index.html").end());
  EXPECT_EQ(index, (std::vector<std::string>{script_source("window.inlineRan = true;"),
                                             script_source("document.title += \"!\";")}));
  EXPECT_TRUE(source.page_hashes("/about.html").empty());
  EXPECT_TRUE(source.page_hashes("/assets/entry-Ab12Cd34.js").empty());
}

TEST(ContentSecurityPolicy, IsTheShippedTextWithHashesAsScriptSources) {
  EXPECT_EQ(framework::content_security_policy({}, {}),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
            "img-src 'self' asset: data:; media-src 'none'; style-src 'self' "
            "'unsafe-inline'; connect-src 'self' asset: https: http://127.0.0.1:*; base-uri "
            "'none'; form-action 'none'; object-src 'none'; frame-src 'none'");
  // Hashes are added at the end of script-src, the global ones before those of the page. The third
  // argument takes the place of 'none' in media-src, which is what the policy says when no media
  // address is given.
  const std::vector<std::string_view> global = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::vector<std::string_view> page = {"'sha256-CCC='"};
  EXPECT_EQ(framework::content_security_policy(global, page, "http://127.0.0.1:40123"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' "
            "'sha256-BBB=' 'sha256-CCC='; worker-src 'self' blob:; img-src 'self' asset: data:; "
            "media-src http://127.0.0.1:40123; style-src 'self' 'unsafe-inline'; connect-src "
            "'self' asset: https: http://127.0.0.1:*; base-uri 'none'; form-action 'none'; "
            "object-src 'none'; frame-src 'none'");
}

// The context comes with its permission table already built, so a lookup works at once. Window
// labels are matched exactly, and "Main" finds nothing.
TEST(Context, HoldsTheMainWindowAndTheIdentity) {
  auto context = framework::make_context(fixture_front_end());
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->identity.product_name, "StorLoom");
  EXPECT_EQ(context->identity.version, (framework::SemanticVersion{0, 1, 4, "", ""}));
  EXPECT_EQ(context->identity.identifier, "org.storloom.app");
  const framework::WindowConfig* main = context->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "StorLoom");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(main->min_width, main->min_height), std::make_pair(960, 600));
  EXPECT_TRUE(main->center);
  EXPECT_FALSE(main->create);
  EXPECT_FALSE(main->drag_drop);
  EXPECT_EQ(context->window("Main"), nullptr);
  EXPECT_EQ(context->permissions.refusal("storloom_session", "main", framework::Origin::kLocal),
            std::nullopt);
}

// Three numbers are required, without leading zeros. A pre-release follows "-" and build data
// follows "+", so "1.0.0-alpha.1+build.7" gives "alpha.1" and "build.7". Build data may start with
// zeros, as "001" does, but an empty piece, as in "a..b" or after a bare "-", is rejected.
TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    std::string text;
    std::optional<framework::SemanticVersion> expected;
  };
  const std::vector<Case> cases = {
      {"0.1.4", framework::SemanticVersion{0, 1, 4, "", ""}},
      {"10.20.30", framework::SemanticVersion{10, 20, 30, "", ""}},
      {"1.0.0-alpha.1+build.7", framework::SemanticVersion{1, 0, 0, "alpha.1", "build.7"}},
      {"1.0.0+001", framework::SemanticVersion{1, 0, 0, "", "001"}},
      {"1.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"1.0.x", std::nullopt},
      {"", std::nullopt},
      {"1.2.3.4", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = framework::parse_semantic_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace storloom::framework
