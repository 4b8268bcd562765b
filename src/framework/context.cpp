/*
 * Parses the built-in version, assembles the context from fixed values and the given asset table,
 * and composes the policy a page is served with. make_context relies on parse_semantic_version,
 * which cuts off and checks the build part, then the pre-release part, and reads the remaining
 * three numbers through version_number. content_security_policy stands apart: it edits a copy of
 * the constant policy by searching for exact pieces of its text, so those pieces and the constant
 * must change together.
 */
#include "framework/context.h"

#include <charconv>

#include "framework/folders.h"

namespace storloom::framework {
namespace {

std::expected<std::uint64_t, std::string> version_number(std::string_view part,
                                                         std::string_view whole) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be consumed: "1x" stops early, an empty part has no digits, and a number
  // beyond 64 bits reports a range error. "0" passes, "01" does not.
  if (part.empty() || error != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part.front() == '0')) {
    return std::unexpected("not a semantic version: " + std::string(whole));
  }
  return value;
}

// Accepts dot-separated runs of ASCII letters, digits and hyphens: "rc.1" passes, "rc..1" fails on
// its empty middle part.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size; substr allows that and yields an empty part,
    // which the next round refuses.
    start = dot + 1;
  }
}

}  // namespace

std::string content_security_policy(std::span<const std::string_view> global_hashes,
                                    std::span<const std::string_view> page_hashes,
                                    std::string_view media_origin) {
  std::string policy(kContentSecurityPolicy);
  if (!media_origin.empty()) {
    constexpr std::string_view kNoMedia = "media-src 'none'";
    // 'none' has to go, because it only has meaning as the sole source of a directive. The search
    // must succeed: replace throws when given npos as its position.
    policy.replace(policy.find(kNoMedia), kNoMedia.size(),
                   "media-src " + std::string(media_origin));
  }
  constexpr std::string_view kScriptSources = "script-src 'self' 'wasm-unsafe-eval'";
  std::string extra;
  // Hashes are appended as they stand, so callers pass complete, already quoted source
  // expressions.
  for (std::string_view hash : global_hashes) (extra += ' ') += hash;
  for (std::string_view hash : page_hashes) (extra += ' ') += hash;
  // Inserting straight after the fixed sources keeps the hashes inside "script-src", before its
  // semicolon. If the text were not found, npos plus the length would wrap round to a small offset
  // and the hashes would land in another place without an error.
  policy.insert(policy.find(kScriptSources) + kScriptSources.size(), extra);
  return policy;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The build part goes first because it may contain hyphens: in "1.2.3+a-b" the hyphen must not
  // be taken for the start of a pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build))
      return std::unexpected("not a semantic version: " + std::string(text));
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.2.3-rc-1" has the pre-release "rc-1".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release))
      return std::unexpected("not a semantic version: " + std::string(text));
    core = core.substr(0, dash);
  }
  std::size_t first = core.find('.');
  std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected("not a semantic version: " + std::string(text));
  auto major = version_number(core.substr(0, first), text);
  auto minor = version_number(core.substr(first + 1, second - first - 1), text);
  auto patch = version_number(core.substr(second + 1), text);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The pointer leads into `windows`, so it holds only while that vector lives and is not changed.
const WindowConfig* Context::window(std::string_view label) const {
  for (const WindowConfig& config : windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

std::expected<Context, std::string> make_context(const AssetTable& assets) {
  constexpr std::string_view kVersion = STORLOOM_VERSION;  // web/package.json's, through CMake
  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected(version.error());
  Identity identity{.product_name = "StorLoom",
                    .version_text = std::string(kVersion),
                    .version = *version,
                    .authors = "StorLoom",
                    .description = "StorLoom's desktop shell: the window and its native core.",
                    .identifier = kAppIdentifier};
  // Fields not named here keep the defaults of WindowConfig, such as create = false and resizable
  // = true.
  WindowConfig main{.label = "main",
                    .url = "index.html",
                    .title = "StorLoom",
                    .width = 1440,
                    .height = 900,
                    .min_width = 960,
                    .min_height = 600,
                    .center = true};
  return Context{
      std::move(identity), {std::move(main)}, AssetSource(assets), PermissionTable::build()};
}

}  // namespace storloom::framework
