#include "state/open_project.h"

#include <string>
#include <utility>

#include "durable/store.h"
#include "index/marker.h"
#include "index/open_index.h"
#include "paths/project_root.h"

namespace storloom::state {

std::expected<std::optional<IndexPassSignal>, CommandError> open_project(
    const std::shared_ptr<lib::App>& app, AppState& state, std::string_view path) {
  (void)app;  // the index's catch-up pass will run with it
  auto root = paths::open_root(std::filesystem::path(std::string(path)));
  if (!root) return std::unexpected(std::move(root.error()));

  auto database = index::open_index(*root);
  if (!database) return std::unexpected(std::move(database.error()));
  auto project_index = std::make_shared<ProjectIndex>(std::move(*database));

  auto store = durable::open_store(*root);
  if (!store) return std::unexpected(std::move(store.error()));

  bool complete = false;
  {
    auto connection = project_index->lock();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto marked = index::is_complete(**connection);
    if (!marked) return std::unexpected(marked.error().to_command_error());
    complete = *marked;
  }

  auto session = std::make_unique<ProjectSession>(*root, project_index, std::move(*store));
  auto previous = state.replace_session(std::move(session));
  if (!previous) return std::unexpected(std::move(previous.error()));
  // Closed here, after the lock is released: closing joins threads.
  close_session(std::move(*previous));

  state.connected.store(true);

  // Until the catch-up pass exists nothing brings the index up to date, so the sending side is
  // let go at once and an open never waits.
  auto [sender, signal] = make_index_pass_channel();
  { IndexPassSender dropped = std::move(sender); }

  if (complete) return std::optional<IndexPassSignal>();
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
