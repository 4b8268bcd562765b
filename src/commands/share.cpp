/*
 * Answers both share-sheet requests with one common refusal and, for the problem report, reads the
 * live log file into a name and a text.
 */
#include "commands/share.h"

#include <system_error>

#include "codec/base64.h"
#include "framework/command_context.h"
#include "framework/log.h"
#include "fs/regular_file.h"
#include "text/utf8.h"

namespace storloom::commands {
namespace {

CommandError share_sheet_refusal() {
  return CommandError::unavailable(
      "share.sheet",
      "A file leaves through the share sheet on an iPhone; a computer saves it where you choose.");
}

}  // namespace

std::expected<json::Value, CommandError> share_file_command(framework::CommandContext& context) {
  // The decoded bytes are dropped at once: the decoding only chooses between the two refusals, so
  // good base64 still ends in an error.
  if (!codec::base64_decode(context.text("base64"))) {
    return std::unexpected(
        CommandError(ErrorKind::kInvalid,
                     "StorLoom could not read the file it made, so nothing was shared.")
            .with_detail("issues", json::Value::array({"the file's contents are not base64"})));
  }
  return std::unexpected(share_sheet_refusal());
}

std::expected<json::Value, CommandError> print_page_command(framework::CommandContext&) {
  return std::unexpected(share_sheet_refusal());
}

std::expected<json::Value, CommandError> app_report_command(framework::CommandContext& context) {
  const auto& folder = context.app().folders().log;
  // No known log folder is an error, unlike a folder that has no log file yet.
  if (!folder) {
    return std::unexpected(CommandError::unavailable(
        "app.report", "StorLoom could not find its report on this device."));
  }
  // The live file the log writes; the rotated ones are left out.
  const std::string name = framework::LogConfig{}.file_name;
  auto bytes = fs::read_regular(*folder / name);
  if (!bytes) {
    // Tested before from_io, so that a log not yet written is a plain null; another failure, such
    // as a denied permission, is reported as an I/O error.
    if (bytes.error() == std::errc::no_such_file_or_directory) return json::Value(nullptr);
    return std::unexpected(CommandError::from_io(bytes.error()));
  }
  // The lossy conversion keeps one bad byte from costing the whole report.
  return json::Value{{"name", name}, {"text", text::utf8_lossy(*bytes)}};
}

}  // namespace storloom::commands
