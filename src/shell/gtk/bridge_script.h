// The page script the bridge injects into the app's own top frame at document start.
#pragma once

#include <string>
#include <string_view>

namespace storloom::shell::gtk {

// The script message handler's name: window.webkit.messageHandlers.storloom.
inline constexpr const char* kMessageHandler = "storloom";

// Defines window.__STORLOOM__ {invoke, listen} around the given invoke key, the core's event entry
// window.__STORLOOM_DISPATCH__, the page's alert and confirm (through the dialog plug-in's calls,
// which the permission table refuses), the opener for "_blank" links, and
// window.__STORLOOM_TAKE_SERVER__: the takes' listener's origin and token (`take_server`, null
// when empty), from which the page plays takes.
std::string bridge_script(std::string_view invoke_key, std::string_view take_server = {});

}  // namespace storloom::shell::gtk
