/*
 * Two table-driven suites check what becomes of a URL handed over by the system: the first turns
 * the text into the form that is kept, or into nothing, and the second takes the path out of a
 * sign-in callback. Each row runs as a test of its own, named by the row. Order matters between
 * the two functions: sign_in_callback_path compares the scheme byte for byte, so a callback such
 * as Org.StorLoom.App: matches only after url_text_from_system has lower-cased it.
 */
#include "links/opened_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace storloom::links {
namespace {

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits or underscores.
struct UrlCase {
  const char* name;
  std::string given;
  std::optional<std::string> kept;
};

class UrlTextTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTextTest, LowerCasesOnlyTheSchemeAndDropsTextsWithoutOne) {
  EXPECT_EQ(links::url_text_from_system(GetParam().given), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlTextTest,
    ::testing::Values(
        UrlCase{"AlreadyLowerCase", "storloom://open/Scene?Q=A", "storloom://open/Scene?Q=A"},
        UrlCase{"SchemeInCapitals", "STORLOOM://Open/X", "storloom://Open/X"},
        UrlCase{"MixedCaseCallback", "Org.StorLoom.App://callback?code=AbC",
                "org.storloom.app://callback?code=AbC"},
        UrlCase{"OnlyTheFirstColonEndsTheScheme", "Mailto:A:B@X", "mailto:A:B@X"},
        UrlCase{"SchemeAlone", "storloom:", "storloom:"},
        UrlCase{"DigitsPlusDashDot", "a1+b-c.d:rest", "a1+b-c.d:rest"},
        UrlCase{"NoColon", "storloom", std::nullopt}, UrlCase{"EmptyScheme", "://x", std::nullopt},
        UrlCase{"SchemeBeginsWithDigit", "9p:x", std::nullopt},
        UrlCase{"SpaceInScheme", "stor loom:x", std::nullopt},
        UrlCase{"NonAsciiInScheme", "st\xc3\xb6rloom:x", std::nullopt},
        UrlCase{"RestNotUtf8", "storloom:\xff", std::nullopt}, UrlCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct CallbackCase {
  const char* name;
  std::string url;
  std::optional<std::string> path;
};

class CallbackPathTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallbackPathTest, TakesThePathAfterTheSchemeWithOneLeadingSlash) {
  EXPECT_EQ(links::sign_in_callback_path(GetParam().url), GetParam().path);
}

// The colon belongs to the match, which keeps org.storloom.apps out. Slashes after it fold into
// one and the rest stays as given: ////deep/path/ becomes /deep/path/.
INSTANTIATE_TEST_SUITE_P(
    Urls, CallbackPathTest,
    ::testing::Values(CallbackCase{"TwoSlashes", "org.storloom.app://callback?code=x&state=Y",
                                   "/callback?code=x&state=Y"},
                      CallbackCase{"NoSlash", "org.storloom.app:callback", "/callback"},
                      CallbackCase{"ManySlashes", "org.storloom.app:////deep/path/", "/deep/path/"},
                      CallbackCase{"NothingAfterTheColon", "org.storloom.app:", "/"},
                      CallbackCase{"OnlySlashes", "org.storloom.app://", "/"},
                      CallbackCase{"ComparedByteForByte", "ORG.STORLOOM.APP://callback",
                                   std::nullopt},
                      CallbackCase{"LongerScheme", "org.storloom.apps://callback", std::nullopt},
                      CallbackCase{"SchemeWithoutColon", "org.storloom.app", std::nullopt},
                      CallbackCase{"AppLink", "storloom://callback", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace storloom::links
