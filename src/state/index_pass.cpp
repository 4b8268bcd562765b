#include "state/index_pass.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "framework/log.h"
#include "fs/clock.h"
#include "index/reconcile.h"

namespace storloom::state {
namespace {

constexpr const char* kLogTarget = "storloom_desktop::state";

}  // namespace

void run_index_pass(framework::App& app, const std::filesystem::path& root,
                    index::ProjectIndex& index, const index::ingest::AttemptSettings& attempts) {
  auto log = framework::target_logger(kLogTarget);
  // Overwritten on each attempt, so the code after the loop sees only the last outcome.
  std::expected<index::ingest::ReconcileReport, CommandError> report;
  bool failed_before = false;
  // Ends on a success or when attempt_again declines; attempt counts from 1.
  for (int attempt = 1;; ++attempt) {
    report = index::ingest::reconcile(index, root);
    if (report) break;
    log->error("storloom: the index could not read this project: {}", report.error().to_text());
    if (!index::ingest::attempt_again(index, attempts, attempt)) break;
    failed_before = true;
  }
  json::Value payload = json::Value::object();
  if (!report) {
    // Checked after the loop, so a failure during closing is logged but not sent to the window.
    if (index.closing()) return;
    payload["error"] = report.error().to_value();
  } else {
    if (report->failed > 0) {
      log->warn("storloom: {} project files could not be read into the index", report->failed);
    }
    // Comes after the warning above, so a stopped pass still logs its unreadable files.
    if (report->stopped) return;
    // A pass that failed before may have changed the index without counting it.
    if (!failed_before && !report->rebuilt && report->read == 0 && report->removed == 0) return;
  }
  // Reached with read == 1, for example, and then the payload holds only "at"; after a failure it
  // holds "error" too.
  payload["at"] = fs::now_millis();
  // The window may be gone already; nothing here could do better than go on.
  (void)framework::emit_event(app, "storloom://index-updated", std::move(payload));
}

std::expected<std::thread, CommandError> start_index_pass(
    std::shared_ptr<framework::App> app, std::filesystem::path root,
    std::shared_ptr<index::ProjectIndex> index, IndexPassSender sender) {
  try {
    std::thread thread([app = std::move(app), root = std::move(root), index = std::move(index),
                        sender = std::move(sender)]() mutable {
      // An exception leaving a thread's function would terminate the process, so it is logged
      // here.
      try {
        run_index_pass(*app, root, *index);
      } catch (const std::exception& e) {
        framework::target_logger(kLogTarget)
            ->error("storloom: the index could not read this project: {}", e.what());
      }
      // Letting go of the sender wakes the open that waits for this pass.
      IndexPassSender done = std::move(sender);
    });
    ::pthread_setname_np(thread.native_handle(), "storloom-index");
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(CommandError::internal(kCannotStartReading, e.what()));
  }
}

}  // namespace storloom::state
