// The process log: the file StorLoom.log in the per-user log folder and standard output, level
// info and above, rotated at 5 MiB with three files in all; and the window's log channel.
//
// The log folder is the user's own. A link under the log's name (to a file kept elsewhere, to
// /dev/null) is followed, and such a log is never rotated: the link is written through and is
// neither renamed nor replaced, the numbered files are left alone, and rotating the file it leads
// to is up to whoever made the link. Whether the name is a link is looked at again where the log
// would rotate (every max_file_bytes written), and the name is opened again there: a link put in
// place of the log while the program runs is followed from then on (records until then go to the
// file the log had open), and once the name is no link a plain log begins and rotates as before.
//
// init_log runs once on the main thread before any window exists. Afterwards every function here
// is safe from any thread (spdlog's sinks lock for each record).
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace storloom::framework {

struct LogConfig {
  std::filesystem::path folder;  // created with its parents when missing (AppFolders::log)
  std::string file_name = "StorLoom.log";
  std::size_t max_file_bytes = 0x500000;
  std::size_t max_files = 3;  // the live file and two rotated ones
  bool to_stdout = true;
};

// Creates the folder, opens the file (close-on-exec, appending, through a link under its name) and
// makes this the default log under the name "storloom_desktop". A pipe or a socket under the
// log's name is refused without waiting for its other end. The failure text describes what could
// not be done.
std::expected<void, std::string> init_log(const LogConfig& config);

// Flushes and closes the log's sinks (at exit, and between tests).
void shutdown_log();

// One record from the window's log channel. Levels: 1 trace, 2 debug, 3 info, 4 warning,
// 5 error (anything else reads as info). The text is redacted and cut before it is written.
void log_from_window(int level, std::string_view message);

// The default log under the name of a part of the core (for example "storloom_desktop::watcher"),
// so that its records say where they come from.
std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

}  // namespace storloom::framework
