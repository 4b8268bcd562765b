// The page script the bridge injects into the app's own top frame at document start.
#pragma once

#include <string>
#include <string_view>

namespace storloom::shell::gtk {

// The script message handler's name: window.webkit.messageHandlers.storloom.
inline constexpr const char* kMessageHandler = "storloom";

// Defines window.__STORLOOM__ {invoke, listen} around the given invoke key, the core's event entry
// window.__STORLOOM_DISPATCH__, the page's alert and confirm (through the dialog plug-in's calls,
// which the permission table refuses) and the opener for "_blank" links.
std::string bridge_script(std::string_view invoke_key);

}  // namespace storloom::shell::gtk
