/*
 * Recognises a picture from its bytes, keeps it under a name derived from those bytes, and turns a
 * kept file back into a data URL. Storing checks the size and the type, hashes, builds the name,
 * resolves the path and then writes; a failing step returns its error at once, so refused bytes
 * never reach the disk. Reading relies on the name's form alone: the MIME type comes from the
 * extension, with no second look at the content.
 */
#include "pictures/pictures.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "codec/base64.h"
#include "crypto/sha256.h"
#include "fs/beneath.h"
#include "fs/regular_file.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "state/app_state.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::pictures {
namespace {

constexpr std::string_view kFolder = "notebook/images/";
// Sixteen hexadecimal digits are 64 bits of the digest. store_picture cuts the name with this
// constant and is_picture_name checks against it, so another value would make read_picture refuse
// the names already on disk.
constexpr std::size_t kNameDigits = 16;
constexpr std::size_t kSvgWindow = 1024;

// The SVG text test over the first kilobyte: after byte-order marks and white space it begins
// like an XML or SVG document and holds an svg start tag that is not cut right after its name.
bool looks_like_svg(std::string_view bytes) {
  // The cut at 1024 bytes can fall inside a multi-byte character, so the bytes go through the
  // lossy conversion before they are split into code points.
  const std::u32string text = text::code_points(text::utf8_lossy(bytes.substr(0, kSvgWindow)));
  std::size_t start = 0;
  while (start < text.size() && text[start] == U'\uFEFF') ++start;
  while (start < text.size() && text::is_white_space(text[start])) ++start;
  const std::u32string_view rest = std::u32string_view(text).substr(start);
  const bool opening = rest.starts_with(U"<?xml") || rest.starts_with(U"<svg") ||
                       rest.starts_with(U"<!--") || rest.starts_with(U"<!DOCTYPE svg");
  if (!opening) return false;
  // A longer name that merely begins with svg does not count, and the search resumes one place
  // further on. In "<!--<svgx--><svg>" the first hit is followed by "x" and the second by ">",
  // which answers true.
  for (std::size_t at = rest.find(U"<svg"); at != std::u32string_view::npos;
       at = rest.find(U"<svg", at + 1)) {
    // A hit at the very end of the text has no next character to judge, and no later hit can
    // follow it.
    if (at + 4 >= rest.size()) return false;
    const char32_t next = rest[at + 4];
    if (next == U' ' || next == U'>' || next == U'\n' || next == U'\t' || next == U'\r')
      return true;
  }
  return false;
}

}  // namespace

CommandError not_in_project(std::string_view path) {
  return CommandError(ErrorKind::kNotFound, kNotInProject)
      .with_detail("subject", json::Value{{"description", std::string(path)}, {"kind", "other"}});
}

CommandError invalid_data_error(std::string message) {
  return CommandError::invalid_field(std::move(message), {"data"});
}

std::optional<std::string_view> picture_extension(std::string_view bytes) {
  if (bytes.size() >= 3) {
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
    // A RIFF container can hold other content, WAV sound for one, so bytes 8 to 11 must name the
    // type too. The length test comes first to keep them in range.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
      return "webp";
    }
  }
  if (looks_like_svg(bytes)) return "svg";
  return std::nullopt;
}

bool is_picture_name(std::string_view path) {
  if (!path.starts_with(kFolder)) return false;
  path.remove_prefix(kFolder.size());
  // The digits and the dot take 17 characters, so at least 18 are needed for an extension to
  // follow. Testing the length first keeps index 16 inside the view.
  if (path.size() <= kNameDigits + 1 || path[kNameDigits] != '.') return false;
  for (char c : path.substr(0, kNameDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The whole rest must equal an extension, so a further slash or dot, as in "png/../x", fails the
  // match.
  const std::string_view extension = path.substr(kNameDigits + 1);
  return extension == "png" || extension == "jpg" || extension == "gif" || extension == "webp" ||
         extension == "svg";
}

std::string_view picture_mime_type(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  // Whatever the four tests above do not match ends here, a name without a dot included.
  // read_picture calls this after is_picture_name, which leaves svg as the one remaining case.
  return "image/svg+xml";
}

std::expected<json::Value, CommandError> store_picture(const std::filesystem::path& root,
                                                       std::string_view bytes) {
  // Tested before the type and the hash, so an oversized picture costs neither. Exactly
  // kMaxPictureBytes still passes.
  if (bytes.size() > kMaxPictureBytes) return std::unexpected(invalid_data_error(kTooLarge));
  const std::optional<std::string_view> extension = picture_extension(bytes);
  if (!extension) return std::unexpected(invalid_data_error(kNotAPicture));
  auto digest = crypto::sha256_hex(bytes);
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::string name(kFolder);
  name += digest->substr(0, kNameDigits);
  name += '.';
  name += *extension;

  auto target = paths::resolve_in_project(root, name);
  if (!target) return std::unexpected(std::move(target.error()));
  struct stat status {};
  // A file found here is taken for the same picture without comparing bytes, because its name
  // comes from their digest.
  if (::stat(target->c_str(), &status) != 0) {
    // Made and written beneath the root, never through a link (fs/beneath.h): a link planted at
    // notebook/ or images/ that leads outside fails the store.
    auto relative = fs::link_free_relative(root, *target);
    // A failed link check lands in the same variable as a failed folder, so either one stops the
    // store before the write.
    const std::error_code error =
        relative ? fs::make_folder_beneath(root, relative->parent_path()) : relative.error();
    if (error) {
      return std::unexpected(CommandError::internal(
          "StorLoom could not make the folder for pictures.", error.message()));
    }
    if (auto written = paths::write_project_file(root, *target, bytes, false); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  // The answer is the project-relative name, not the resolved path, so it can be handed to
  // read_picture as it is.
  return json::Value{{"path", name}};
}

std::expected<std::string, CommandError> read_picture(const std::filesystem::path& root,
                                                      std::string_view path) {
  if (!is_picture_name(path)) return std::unexpected(not_in_project(path));
  auto target = paths::resolve_in_project(root, path);
  if (!target) return std::unexpected(std::move(target.error()));
  // No larger than a save keeps, so a huge file under a picture's name is refused before it is
  // read rather than held in memory with the project locked.
  auto bytes = fs::read_regular(*target, kMaxPictureBytes);
  // A failed read becomes "not-found" whatever its cause, while an error from resolving the path
  // goes out unchanged.
  if (!bytes) return std::unexpected(not_in_project(path));
  std::string url = "data:";
  url += picture_mime_type(path);
  url += ";base64,";
  url += codec::base64_encode(*bytes);
  return url;
}

std::expected<json::Value, CommandError> store_in_open_project(state::AppState& state,
                                                               std::string_view bytes) {
  return state::with_open_project(
      state, [&](const std::filesystem::path& root) { return store_picture(root, bytes); });
}

}  // namespace storloom::pictures
