/*
 * Carries whole projects in and out: the open project's takes as Base64, a bundle saved to or read
 * from a chosen file, a bundle unpacked into a new folder, and the practice project rewritten in
 * place. A dialog that yields no choice makes the command answer null, not an error. Commands that
 * write a file or folder answer with the path they wrote.
 */
#include "commands/bundles.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agents/listener.h"
#include "audio/takes.h"
#include "codec/base64.h"
#include "framework/command_context.h"
#include "fs/atomic_file.h"
#include "fs/regular_file.h"
#include "interchange/bundle.h"
#include "interchange/choose_folder.h"
#include "paths/new_project.h"
#include "paths/safe_path.h"
#include "state/app_state.h"
#include "state/open_project.h"
#include "text/utf8.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kBundleFilter = "StorLoom project file";

json::Value path_answer(const stdfs::path& path) {
  return json::Value{{"path", text::utf8_lossy(path.native())}};
}

platform::FileFilter bundle_filter() { return {kBundleFilter, {"json"}}; }

// One message serves both a file that cannot be read and one whose bytes are not valid UTF-8.
CommandError bundle_read_error() {
  return CommandError(ErrorKind::kNotFound,
                      "StorLoom could not read that file. Check that it is still where it was.")
      .with_detail("subject", json::Value{{"description", "a project file"}, {"kind", "other"}});
}

}  // namespace

std::expected<json::Value, CommandError> project_recordings_command(
    framework::CommandContext& context) {
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        // Written by hand: each entry keeps "path" before "base64".
        std::string out = "[";
        for (const std::string& path : audio::takes::list_recordings(root)) {
          auto file = paths::resolve_in_project(root, path);
          // A path that does not resolve in the project is left out, but a resolved file that
          // cannot be read fails the whole command, so a read error never passes as a shorter
          // list.
          if (!file) continue;
          auto bytes = fs::read_regular(*file);
          if (!bytes) return std::unexpected(CommandError::from_io(bytes.error()));
          // Until the first entry is written the text is just "[", of size 1. Testing the size
          // instead of a loop index keeps the commas right when leading paths were skipped.
          if (out.size() > 1) out += ',';
          // The path goes through the JSON writer for its quotes and escapes. Base64 has no
          // character that needs escaping, so it is placed between plain quotes.
          out += "{\"path\":" + json::value_to_string(json::Value(path)) + ",\"base64\":\"" +
                 codec::base64_encode(*bytes) + "\"}";
        }
        out += ']';
        // The finished text is set on the context as the answer, so the array returned next is
        // left empty.
        context.set_answer_text(std::move(out));
        return json::Value::array();
      });
}

std::expected<json::Value, CommandError> export_project_command(
    framework::CommandContext& context) {
  auto chosen = interchange::choose_save_file(
      context.app(), platform::SaveRequest{context.text("suggested"), bundle_filter()});
  if (!chosen) return json::Value(nullptr);
  if (auto written = fs::write_atomic(*chosen, context.text("bundle")); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path_answer(*chosen);
}

std::expected<json::Value, CommandError> read_project_bundle_command(
    framework::CommandContext& context) {
  auto chosen = interchange::choose_open_file(
      context.app(),
      platform::OpenRequest{std::string("Choose a StorLoom project file"), bundle_filter()});
  if (!chosen) return json::Value(nullptr);
  auto text = fs::read_regular(*chosen);
  // The content becomes a JSON string below, so it must be valid UTF-8. The order of the test
  // matters: the text is only looked at once the read has succeeded.
  if (!text || !text::is_valid_utf8(*text)) return std::unexpected(bundle_read_error());
  return json::Value{{"path", text::utf8_lossy(chosen->native())}, {"text", std::move(*text)}};
}

std::expected<json::Value, CommandError> open_bundle_into_command(
    framework::CommandContext& context) {
  const std::vector<json::Value>& files = context.list("files");
  // The paths and the recordings are both checked before the folder dialog, so a faulty bundle is
  // refused before the person is asked anything and before a file is written.
  if (auto checked = interchange::check_bundle_paths(files); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // A missing list counts as an empty one, so a bundle without recordings takes the same path.
  auto recordings = interchange::accept_recordings(
      context.optional_list("recordings").value_or(std::vector<json::Value>{}));
  if (!recordings) return std::unexpected(std::move(recordings.error()));

  const std::string folder_name =
      paths::folder_name_for_project(interchange::bundle_project_name(files));
  auto chosen = interchange::choose_folder(context.app(), "Choose where to put " + folder_name);
  if (!chosen) return json::Value(nullptr);

  // The project goes to a target worked out from the chosen folder and the project's folder name,
  // and that target is the path in the answer, not the folder picked.
  auto target = interchange::bundle_target(*chosen, folder_name);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto written = interchange::write_bundle(*target, files, *recordings); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path_answer(*target);
}

std::expected<json::Value, CommandError> write_practice_project_command(
    framework::CommandContext& context) {
  auto& state = context.state<state::AppState>("state");
  auto open_root = state::open_root(state);
  // There are two layers here: the outer one holds an error, the inner one is empty when no
  // project is open.
  if (!open_root) return std::unexpected(std::move(open_root.error()));
  // Only an open practice project is closed; any other open project keeps its session and its
  // listener.
  if (*open_root &&
      paths::is_practice_project(context.app().folders().data, (*open_root)->native())) {
    // The session taken out lives only in this if statement, so it is gone before the listener is
    // stopped and the folder rewritten.
    if (auto taken = state::take_session(state); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    // An agent must never reach the folder while it is replaced.
    agents::stop_listener(context.app());
  }
  auto folder =
      interchange::write_practice_project(context.app().folders().data, context.list("files"));
  if (!folder) return std::unexpected(std::move(folder.error()));
  return path_answer(*folder);
}

}  // namespace storloom::commands
