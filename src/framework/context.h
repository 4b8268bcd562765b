// The generated application context: identity, the one window's configuration, the content
// security policy, the embedded front end and the permission table. Built once at start on a
// thread with a large stack (start.h), then only read: safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.h"
#include "framework/permissions.h"

namespace storloom::framework {

// The policy of every page, before the script hashes are added to "script-src" and the takes'
// listener to "media-src".
//
// WebKitGTK plays media through GStreamer, which cannot load the "asset:" scheme: takes play
// from the core's loopback listener (audio/take_server.h), the only source "media-src" allows
// once content_security_policy names it; see web/platform/takes.ts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
    "img-src 'self' asset: data:; media-src 'none'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self' asset: https: http://127.0.0.1:*; base-uri 'none'; "
    "form-action 'none'; object-src 'none'; frame-src 'none'";

// The policy a page is served with: the hashes of every script, then the page's own inline
// scripts, as further "script-src" sources; `media_origin` (the takes' listener,
// "http://127.0.0.1:PORT"), when given, as the one "media-src" source.
std::string content_security_policy(std::span<const std::string_view> global_hashes,
                                    std::span<const std::string_view> page_hashes,
                                    std::string_view media_origin = {});

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string identifier;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the embedded front end
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool create = false;  // made by the setup step, not by the builder
  bool resizable = true;
  bool drag_drop = false;  // drops reach the page as ordinary web drag-and-drop events
  bool devtools = false;
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  AssetSource assets;
  PermissionTable permissions;

  // The first window configuration with exactly this label, or null.
  const WindowConfig* window(std::string_view label) const;
};

// Assembles the context around an asset table. Fails only when a built-in value does not parse.
std::expected<Context, std::string> make_context(const AssetTable& assets);

// The context of this build, around the front end embedded by the generator. Defined in the
// generated source; called once, on the start-up thread.
std::expected<Context, std::string> generated_context();

}  // namespace storloom::framework
