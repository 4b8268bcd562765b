/*
 * Turns a project name into a folder name, finds or makes a numbered child folder, and recognises
 * the practice project's folder. Names are split into characters that keep their own bytes, so the
 * cleaning tests code points while the result is joined from bytes. The two numbering functions
 * try the same sequence of names, but one only looks and the other claims a name by making the
 * folder.
 */
#include "paths/new_project.h"

#include <sys/stat.h>
#include <unicode/utf8.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "text/white_space.h"

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

// Counted in code points, not bytes: 80 letters of two bytes each fit and take 160 bytes.
constexpr std::size_t kMaxNameCharacters = 80;
constexpr std::string_view kDefaultFolderName = "StorLoom project";

// One character of UTF-8 text: its code point (negative when ill-formed) and its bytes.
struct Character {
  UChar32 code;
  std::string_view bytes;
};

// The views in the result point into `text`, which must outlive them and stay unchanged.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    int32_t start = at;
    UChar32 code;
    // U8_NEXT moves `at` forward even over ill-formed bytes, so the loop ends and each input byte
    // lands in exactly one character.
    U8_NEXT(bytes, at, length, code);
    out.push_back({code, text.substr(start, at - start)});
  }
  return out;
}

bool is_replaced(UChar32 c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      // The negative code of ill-formed bytes matches neither range, so those bytes stay in the
      // name.
      return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_space(UChar32 c) { return c >= 0 && text::is_white_space(static_cast<char32_t>(c)); }

std::string join(const std::vector<Character>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out.append(chars[i].bytes);
  return out;
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view name : kNames) {
    if (name.size() != stem.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = stem[i];
      // Folding ASCII letters is enough because the table is ASCII: "com1" matches "COM1", while
      // "COM10" has already failed on length.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == name[i];
    }
    if (same) return true;
  }
  return false;
}

// The components that matter when two path texts are compared as paths.
std::pair<bool, std::vector<std::string_view>> path_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Steps past the slash, or past the end after the last part, which stops the loop. "/a//b/./"
    // gives true with "a" and "b"; a ".." part is kept as it is, not resolved.
    at = slash + 1;
  }
  return {text.starts_with('/'), parts};
}

}  // namespace

std::string folder_name_for_project(std::string_view name) {
  std::string replaced;
  for (const Character& c : characters(name)) {
    if (is_replaced(c.code)) {
      replaced += ' ';
    } else {
      replaced.append(c.bytes);
    }
  }
  // Decoded again so that the trimming below can move by whole characters. "  ..My/Plan. " is now
  // "  ..My Plan. " and ends as "My Plan".
  std::vector<Character> chars = characters(replaced);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_space(chars[begin].code)) ++begin;
  while (end > begin && is_space(chars[end - 1].code)) --end;
  while (begin < end && chars[begin].code == '.') ++begin;
  // The cut comes before the trailing trim: if the 80th character is a space, it is dropped too
  // and 79 remain.
  if (end - begin > kMaxNameCharacters) end = begin + kMaxNameCharacters;
  while (end > begin && (is_space(chars[end - 1].code) || chars[end - 1].code == '.')) --end;
  if (begin == end) return std::string(kDefaultFolderName);

  // The device name test looks at the text before the first dot, without its trailing spaces, so
  // "nul .txt" is tested as "nul".
  std::size_t stem_end = begin;
  while (stem_end < end && chars[stem_end].code != '.') ++stem_end;
  std::size_t stem_trimmed = stem_end;
  while (stem_trimmed > begin && is_space(chars[stem_trimmed - 1].code)) --stem_trimmed;
  std::string result = join(chars, begin, end);
  if (is_reserved_device_name(join(chars, begin, stem_trimmed))) result += " project";
  return result;
}

stdfs::path unique_child(const stdfs::path& parent, std::string_view name) {
  auto is_free = [](const stdfs::path& candidate) {
    struct stat status {};
    return ::stat(candidate.c_str(), &status) != 0;
  };
  stdfs::path candidate = parent / std::string(name);
  for (std::uint64_t n = 2; !is_free(candidate); ++n) {
    // Built from `name` each time, so the numbers do not pile up: "A", "A 2", "A 3".
    candidate = parent / (std::string(name) + " " + std::to_string(n));
  }
  return candidate;
}

std::expected<stdfs::path, CommandError> make_new_child(const stdfs::path& parent,
                                                        const std::string& name) {
  std::error_code error;
  stdfs::create_directories(parent, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  for (std::uint64_t n = 1;; ++n) {
    stdfs::path candidate = parent / (n == 1 ? name : name + " " + std::to_string(n));
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0) continue;
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    // Only a taken name moves on to the next number. Any other failure, such as a parent that may
    // not be written, would meet each later name as well, so it ends the loop.
    if (errno == EEXIST) continue;
    return std::unexpected(CommandError::from_io(std::error_code(errno, std::generic_category())));
  }
}

std::expected<stdfs::path, CommandError> practice_project_dir(
    const std::optional<stdfs::path>& data_folder) {
  if (!data_folder) {
    return std::unexpected(CommandError::unavailable(
        "tutorial.practice",
        "StorLoom could not find its own folder on this computer, so it cannot open the practice "
        "project."));
  }
  return *data_folder / "Practice project";
}

bool is_practice_project(const std::optional<stdfs::path>& data_folder, std::string_view folder) {
  if (folder.empty()) return false;
  auto practice = practice_project_dir(data_folder);
  if (!practice) return false;
  std::error_code first;
  std::error_code second;
  stdfs::path given_canonical = stdfs::canonical(stdfs::path(folder), first);
  stdfs::path practice_canonical = stdfs::canonical(*practice, second);
  // canonical fails for a path that does not exist, so this comparison needs both folders on disk.
  // It sees through links and ".." parts, which the text comparison below cannot do.
  if (!first && !second) return given_canonical.native() == practice_canonical.native();
  const std::string& practice_text = practice->native();
  if (folder == practice_text) return true;
  return path_parts(folder) == path_parts(practice_text);
}

}  // namespace storloom::paths
