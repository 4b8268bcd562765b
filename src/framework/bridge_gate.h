// What the command bridge decides before any command code runs, free of GTK so that it can be
// tested headless: the invoke key, the call's message, the origin of the calling page and the
// reply envelope.
//
// Pure functions apart from new_invoke_key (the kernel's random source); any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/invoke.h"
#include "framework/permissions.h"
#include "json/json.h"

namespace storloom::framework {

// The scheme and origin of the app's own pages, served from the embedded front end.
inline constexpr std::string_view kAppScheme = "storloom-app";
inline constexpr std::string_view kAppOrigin = "storloom-app://localhost";
// The address the main window opens: the origin and the window's configured path.
std::string app_address(std::string_view path);

// 16 random bytes as 20 characters of Z85, drawn once per start.
std::expected<std::string, std::string> new_invoke_key();

// Whether a page address belongs to the app's own origin. Anything unparsable is remote.
Origin origin_of(std::string_view page_address);

// One call as the page script sends it: {"key": text, "cmd": text, "args": any JSON}.
struct BridgeCall {
  std::string key;
  std::string command;
  json::Value args;
};
std::expected<BridgeCall, std::string> read_bridge_call(std::string_view message_json);

// Where an admitted call goes.
enum class Route { kOwnCommand, kPluginCall };

// The checks, in order: the invoke key (compared in constant time), then the permission table
// for the command from this window and this page's origin. A refusal is the plain text the page
// receives.
std::expected<Route, std::string> admit_call(const PermissionTable& table,
                                             std::string_view expected_key, const BridgeCall& call,
                                             std::string_view page_address,
                                             std::string_view window_label);

// The reply the page receives for every call: {"ok": value} or {"err": failure-or-text}.
std::string reply_envelope(const Response& response);

}  // namespace storloom::framework
