/*
 * Lists the open project's takes and writes fetched ones into it, turning the studio module's
 * results into JSON while the project access still holds. Both commands pass an error through
 * unchanged.
 */
#include "commands/studio_takes.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "framework/command_context.h"
#include "state/app_state.h"
#include "studio/takes.h"

namespace storloom::commands {
namespace stdfs = std::filesystem;

namespace {

using Answer = std::expected<json::Value, CommandError>;

}  // namespace

Answer studio_takes_command(framework::CommandContext& context) {
  // Kept optional, so that a request without paths stays distinct from one with an empty list.
  const std::optional<std::vector<std::string>> wanted = context.optional_text_list("paths");
  return state::with_open_project(
      context.state<state::AppState>("state"), [&](const stdfs::path& root) -> Answer {
        auto listed = studio::list_takes(root, wanted);
        if (!listed) return std::unexpected(std::move(listed.error()));
        // An explicit array, so a project without takes answers [] and not null.
        json::Value takes = json::Value::array();
        for (studio::ListedTake& take : *listed) {
          json::Value entry{{"oid", std::move(take.oid)}, {"path", take.path}, {"size", take.size}};
          // The key is left out when there are no bytes, so a reader tests for its presence, not
          // for null.
          if (take.base64) entry["base64"] = std::move(*take.base64);
          takes.push_back(std::move(entry));
        }
        return json::Value{{"takes", std::move(takes)}};
      });
}

Answer write_recordings_command(framework::CommandContext& context) {
  // Bound by reference and used only inside the lambda, which runs before this command returns.
  const std::vector<json::Value>& recordings = context.list("recordings");
  return state::with_open_project(context.state<state::AppState>("state"),
                                  [&](const stdfs::path& root) -> Answer {
                                    auto done = studio::write_takes(root, recordings);
                                    if (!done) return std::unexpected(std::move(done.error()));
                                    // Skipped recordings do not fail the command: a caller has to
                                    // look at this list to learn that some were not written.
                                    return json::Value{{"skipped", json::Value(done->skipped)},
                                                       {"written", json::Value(done->written)}};
                                  });
}

}  // namespace storloom::commands
