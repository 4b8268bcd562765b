// Drives a web view from a test: runs the GTK main loop until a condition holds, and runs
// JavaScript in the page, waiting for its (possibly asynchronous) result.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace storloom::e2e {

// Iterates the main loop until `done` answers true; false when `limit` passed first (a guard
// against a hung test, not a measure of speed).
bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60));

// Loads `uri` in `view` and iterates the main loop until that load has finished. Script run in
// the page while a navigation is under way can go to the page being left and never answer.
bool load_and_wait(WebKitWebView* view, const std::string& uri);

// Runs `body` as the body of an async function in the page's main world and answers the JSON
// text of what it returns (or awaits), or the text of what it throws.
std::expected<std::string, std::string> run_in_page(WebKitWebView* view, const std::string& body);

}  // namespace storloom::e2e
