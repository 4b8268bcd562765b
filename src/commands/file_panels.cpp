/*
 * Puts a system panel in front of an import or a save and turns the result into JSON. The open
 * commands answer null when the panel gives no path. The import then picks between a whole folder
 * and a single file by looking at what was chosen, while the text command takes one file and
 * insists on UTF-8. Both saves meet in save_with_panel, which differs between them only in the
 * bytes and the extension to fall back on.
 */
#include "commands/file_panels.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/base64.h"
#include "framework/command_context.h"
#include "fs/atomic_file.h"
#include "fs/regular_file.h"
#include "interchange/choose_folder.h"
#include "interchange/import.h"
#include "text/utf8.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;

platform::OpenRequest open_request(framework::CommandContext& context) {
  return platform::OpenRequest{std::nullopt,
                               {context.text("filter"), context.text_list("extensions")}};
}

// The text after the last "." of the name's last component, a leading "." not counting.
std::string_view extension_of_name(std::string_view name) {
  // The folder part goes first, so that a dot in a folder's name is not taken for the file's:
  // "drafts.v2/scene" is cut to "scene" and has no extension.
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot at 0 marks a hidden name, so ".txt" has no extension, while "a.b.txt" gives "txt". A
  // name ending in a dot gives empty text as well, through the substr below.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Compares without regard to ASCII case, so "Novel.SCRIVX" counts too. Bytes outside A to Z stay
// as they are.
bool is_scrivx(const stdfs::path& path) {
  std::string extension(extension_of_name(path.filename().native()));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "scrivx";
}

// Takes the package by value, so each file's path and bytes can be given up as the answer grows.
json::Value package_answer(interchange::Package package) {
  json::Value files = json::Value::array();
  for (interchange::PackageFile& file : package.files) {
    files.push_back(
        json::Value{{"base64", codec::base64_encode(file.bytes)}, {"path", std::move(file.path)}});
    // Swapping with an empty string gives the buffer back, which clear() need not do. Without it
    // the raw bytes of every file would stay in memory beside their longer base64 text.
    std::string().swap(file.bytes);
  }
  return json::Value{{"files", std::move(files)}, {"name", std::move(package.name)}};
}

std::expected<json::Value, CommandError> save_with_panel(framework::CommandContext& context,
                                                         std::string_view bytes,
                                                         std::string_view fallback_extension) {
  const std::string& suggested = context.text("suggested");
  std::string extension(extension_of_name(suggested));
  // The fallback serves only a suggestion without an extension: "Act one.fountain" keeps
  // "fountain", while "Act one" saved as text gets "txt".
  if (extension.empty()) extension = fallback_extension;
  auto chosen = interchange::choose_save_file(
      context.app(), platform::SaveRequest{suggested, {extension, {extension}}});
  if (!chosen) return json::Value(nullptr);
  if (auto written = fs::write_atomic(*chosen, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return json::Value{{"path", text::utf8_lossy(chosen->native())}};
}

}  // namespace

std::expected<json::Value, CommandError> open_import_command(framework::CommandContext& context) {
  auto chosen = interchange::choose_open_file(context.app(), open_request(context));
  if (!chosen) return json::Value(nullptr);
  const interchange::ImportLimits limits;
  std::error_code error;
  // With an error code the test does not throw: a path that cannot be examined counts as no
  // directory and goes on to the steps below, whose read reports the failure.
  if (stdfs::is_directory(*chosen, error)) {
    auto package = interchange::read_package(*chosen, limits);
    if (!package) return std::unexpected(std::move(package.error()));
    return package_answer(std::move(*package));
  }
  // A .scrivx file stands for the folder around it, so choosing "Novel.scriv/Novel.scrivx" reads
  // all of "Novel.scriv". A bare name with no parent has no folder to read and is taken as a
  // single file.
  if (is_scrivx(*chosen) && chosen->has_parent_path()) {
    auto package = interchange::read_package(chosen->parent_path(), limits);
    if (!package) return std::unexpected(std::move(package.error()));
    return package_answer(std::move(*package));
  }
  auto bytes = interchange::read_import_file(*chosen, limits.file_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return json::Value{{"base64", codec::base64_encode(*bytes)},
                     {"name", interchange::file_name_text(*chosen)}};
}

std::expected<json::Value, CommandError> open_text_command(framework::CommandContext& context) {
  auto chosen = interchange::choose_open_file(context.app(), open_request(context));
  if (!chosen) return json::Value(nullptr);
  auto text = fs::read_regular(*chosen);
  // A failed read and bytes that are not UTF-8 get the same answer; the read's own error is
  // dropped.
  if (!text || !text::is_valid_utf8(*text)) {
    return std::unexpected(
        CommandError(ErrorKind::kNotFound,
                     "StorLoom could not read that file as text. Check that it is a screenplay "
                     "saved as plain text.")
            .with_detail("subject",
                         json::Value{{"description", "a text file"}, {"kind", "other"}}));
  }
  return json::Value{{"name", interchange::file_name_text(*chosen)}, {"text", std::move(*text)}};
}

std::expected<json::Value, CommandError> save_text_command(framework::CommandContext& context) {
  return save_with_panel(context, context.text("text"), "txt");
}

std::expected<json::Value, CommandError> save_bytes_command(framework::CommandContext& context) {
  auto bytes = codec::base64_decode(context.text("base64"));
  if (!bytes) {
    return std::unexpected(
        CommandError(ErrorKind::kInvalid,
                     "StorLoom could not read the file it made, so nothing was saved.")
            .with_detail("issues", json::Value::array({"the file's contents are not base64"})));
  }
  return save_with_panel(context, *bytes, "bin");
}

}  // namespace storloom::commands
