/*
 * Answers the window's questions about published versions. Each command reads its arguments first,
 * then passes a callback to with_versions, which supplies the project root and its versions
 * folder. The callbacks capture those arguments by reference, which holds because they run before
 * with_versions returns. Results and failures of the versions functions pass through unchanged.
 */
#include "commands/version_readers.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/open_project_lock.h"
#include "framework/command_context.h"
#include "state/project_session.h"
#include "versions/readers.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using Answer = std::expected<Value, CommandError>;

// Runs `work` on the open project's root and versions folder under AppState's project lock.
template <class Work>
Answer with_versions(framework::CommandContext& context, Work&& work) {
  // The versions path is a temporary that dies when work returns, so work must not keep a
  // reference to it.
  return commands::with_open_project(context, [&](state::ProjectSession& session) -> Answer {
    const stdfs::path& root = session.root();
    return work(root, root / "versions");
  });
}

}  // namespace

Answer history_command(framework::CommandContext& context) {
  // An absent limit or starting version reaches versions::history as an empty optional; no default
  // is chosen here.
  const std::optional<std::int64_t> limit = context.optional_number("limit");
  const std::optional<std::string> after = context.optional_text("after");
  return with_versions(context, [&](const stdfs::path&, const stdfs::path& versions) {
    return versions::history(versions, limit, after);
  });
}

Answer version_command(framework::CommandContext& context) {
  const std::string& version_id = context.text("versionId");
  return with_versions(context, [&](const stdfs::path&, const stdfs::path& versions) {
    return versions::version_changes(versions, version_id);
  });
}

Answer compare_command(framework::CommandContext& context) {
  const std::string& version_id = context.text("versionId");
  const Value& unit = context.json("unit");
  return with_versions(context, [&](const stdfs::path&, const stdfs::path& versions) {
    return versions::compare(versions, version_id, unit);
  });
}

Answer compare_pending_command(framework::CommandContext& context) {
  const Value& unit = context.json("unit");
  // The root is needed as well, because one side of this comparison is the unit's current file.
  return with_versions(context, [&](const stdfs::path& root, const stdfs::path& versions) {
    return versions::compare_pending(root, versions, unit);
  });
}

Answer kept_before_restore_command(framework::CommandContext& context) {
  return with_versions(context, [](const stdfs::path&, const stdfs::path& versions) {
    return versions::kept_before_restore(versions);
  });
}

Answer get_latest_command(framework::CommandContext& context) {
  // Neither path is used, but going through with_versions means that a missing open project is
  // reported before the unsupported answer.
  return with_versions(context, [](const stdfs::path&, const stdfs::path&) -> Answer {
    return std::unexpected(CommandError::unsupported(
        "vcs.getLatest",
        "Everything published in this project was published on this computer, so there is "
        "nothing to take."));
  });
}

}  // namespace storloom::commands
