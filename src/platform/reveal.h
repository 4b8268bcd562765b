// Showing a file in the desktop's file manager, selected in its folder.
//
// First choice: org.freedesktop.FileManager1.ShowItems on the session bus with the file's
// file:// URI, sent without waiting for the answer (the file manager may take its time, or fail
// on its own, as a file manager does). When there is no session bus, or nobody owns that name and
// the bus cannot start anyone for it, xdg-open is started on the file's folder instead, in the
// "start and don't wait" mode. Only when neither can be done is the reveal a failure.
//
// Each reveal opens a private bus connection, sends, flushes and closes it; no main loop is
// needed. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace storloom::platform {

// How revealing is done; the defaults are what StorLoom itself uses. The harness registers one
// as an App state that records instead of showing.
struct RevealConfig {
  // The program started on the file's folder when no file manager answers on the bus.
  std::filesystem::path xdg_open = "/usr/bin/xdg-open";
  // The session bus's address; empty: the one the desktop session gives.
  std::string bus_address;
  // Set: nothing is shown; each revealed path is appended to this file, one a line.
  std::filesystem::path record_to;
};

// Reveals an absolute file path. The failure is the system's text of the last way tried.
std::expected<void, std::string> reveal_file(const RevealConfig& config,
                                             const std::filesystem::path& file);

}  // namespace storloom::platform
