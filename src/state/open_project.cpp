#include "state/open_project.h"

#include <mutex>
#include <string>
#include <utility>

#include "durable/store.h"
#include "fs/stale_temporaries.h"
#include "index/index_ops.h"
#include "index/open_index.h"
#include "paths/project_root.h"
#include "state/index_pass.h"
#include "watcher/project_index_ops.h"

namespace storloom::state {
namespace {

std::mutex hook_mutex;
std::function<void()> after_install_hook;

}  // namespace

void set_after_install(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  after_install_hook = std::move(hook);
}

std::expected<std::optional<IndexPassSignal>, CommandError> open_project(
    const std::shared_ptr<framework::App>& app, AppState& state, std::string_view path,
    const std::function<void()>& before_install) {
  auto root = paths::open_root(std::filesystem::path(std::string(path)));
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto manifest = paths::refuse_linked_manifest(*root); !manifest) {
    return std::unexpected(std::move(manifest.error()));
  }
  // What a process killed while it wrote here left behind (a walk of names only: the folder
  // watcher's walk below reads the same folders).
  fs::remove_stale_temporaries(*root);

  auto database = index::open_index(*root);
  if (!database) return std::unexpected(std::move(database.error()));
  auto project_index = std::make_shared<index::ProjectIndex>(std::move(*database));

  auto store = durable::open_store(*root);
  if (!store) return std::unexpected(std::move(store.error()));

  auto complete = index::is_complete(*project_index);
  if (!complete) return std::unexpected(std::move(complete.error()));

  auto watching = watcher::FolderWatcher::start_for_project(
      {app.get(), *root, watcher::project_index_ops(project_index, *root)});
  if (!watching) return std::unexpected(std::move(watching.error()));

  auto session = std::make_unique<ProjectSession>(*root, project_index, std::move(*store),
                                                  std::move(*watching));
  const ProjectSession* installed = session.get();
  if (before_install) before_install();
  auto previous = state.replace_session(std::move(session));
  if (!previous) return std::unexpected(std::move(previous.error()));
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = after_install_hook;
    }
    if (hook) hook();
  }
  // Closed here, after the lock is released: closing joins threads.
  close_session(std::move(*previous));

  state.connected.store(true);

  auto [sender, signal] = make_index_pass_channel();
  auto thread = start_index_pass(app, *root, project_index, std::move(sender));
  if (!thread) return std::unexpected(std::move(thread.error()));
  {
    // The session keeps the thread only while it is still the open one; otherwise its close
    // raised the closing flag already and the thread ends at its next chunk on its own.
    auto slot = state.project.lock();
    if (slot && (*slot)->get() == installed) {
      (*slot)->get()->set_index_thread(std::move(*thread));
    } else {
      thread->detach();
    }
  }

  if (*complete) return std::optional<IndexPassSignal>();
  return std::optional<IndexPassSignal>(std::move(signal));
}

std::expected<void, CommandError> take_session(AppState& state) {
  auto taken = state.replace_session(nullptr);
  if (!taken) return std::unexpected(std::move(taken.error()));
  close_session(std::move(*taken));
  return {};
}

void close_session(std::unique_ptr<ProjectSession> session) { session.reset(); }

}  // namespace storloom::state
