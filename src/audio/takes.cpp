/*
 * Ties voice-over takes to lines and languages by file name alone, and checks the bytes of a new
 * take. Names pass through one grammar: take_path checks an asset path part by part and rebuilds
 * it with join_take, and is_take_path accepts a path only if that rebuilding gives it back
 * unchanged. find_take tries candidates from the most specific to the least and asks the file
 * system about each, while list_recordings goes the other way, walking the disk and keeping what
 * fits the grammar. Nothing is cached between calls, so each answer reflects the disk at that
 * moment.
 */
#include "audio/takes.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "paths/safe_path.h"
#include "text/utf8.h"

namespace storloom::audio {
namespace stdfs = std::filesystem;

// For "ogg" and "mp3" the result is a view into `path`, so it must not outlive the caller's
// string; "wav" is a literal. The length test comes first: "a.mp3" has 5 - 1 - 1 = 3 characters
// after the dot and is compared, "a.flac" has 4 and falls to "wav".
std::string_view format_of_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.size() - dot - 1 == 3) {
    const std::string_view extension = path.substr(dot + 1);
    if (extension == "ogg" || extension == "mp3") return extension;
  }
  return "wav";
}

namespace takes {
namespace {

// The slash belongs to the prefix: without it, is_take_path's starts_with would let a path in a
// folder such as "audiobook/" through.
constexpr std::string_view kAudioFolder = "audio/";
constexpr std::size_t kMaxLocale = 35;
constexpr std::size_t kMaxTakeName = 160;
constexpr std::size_t kMaxFlatName = 128;

// Plain ASCII ranges instead of <cctype>, whose answers depend on the process locale and which is
// undefined for negative char values, such as UTF-8 bytes where char is signed.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// A name of 1 to `limit` characters that pass `allowed`, the first a letter or a digit.
template <class Allowed>
bool is_name(std::string_view text, std::size_t limit, Allowed allowed) {
  if (text.empty() || text.size() > limit) return false;
  // The callers' `allowed` takes "_" and "-" anywhere, so the first character needs this extra
  // test; "_intro" and "-intro" are refused, "3-intro" passes.
  if (!allowed(text.front()) || text.front() == '_' || text.front() == '-') return false;
  return std::ranges::all_of(text, allowed);
}

// Whether a candidate resolves inside the project and its status can be read, links followed.
bool exists_in_project(const stdfs::path& root, const std::string& candidate) {
  auto resolved = paths::resolve_in_project(root, candidate);
  if (!resolved) return false;
  struct stat status {};
  return ::stat(resolved->c_str(), &status) == 0;
}

}  // namespace

// Joins without checking anything: a caller that needs a canonical path validates the parts first,
// as take_path does. A stem may hold slashes, so "en/hello" with "en" and "wav" gives
// "audio/en/hello_en.wav".
std::string join_take(std::string_view stem, std::string_view locale, std::string_view extension) {
  std::string path(kAudioFolder);
  path += stem;
  path += '_';
  path += locale;
  path += '.';
  path += extension;
  return path;
}

bool is_locale(std::string_view text) {
  if (text.empty() || text.size() > kMaxLocale || !is_letter(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return is_letter(c) || is_digit(c) || c == '-'; });
}

bool is_take_name(std::string_view text) {
  return is_name(text, kMaxTakeName,
                 [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool is_flat_take_name(std::string_view text) {
  return is_name(text, kMaxFlatName,
                 [](char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool is_take_audio_extension(std::string_view text) {
  return std::ranges::find(kTakeExtensions, text) != kTakeExtensions.end();
}

// Takes the path apart from the outside in. "en/hello_2_en.wav" with locale "en" gives folder
// "en", extension "wav", stem "hello_2_en" and, cut at the last underscore, name "hello_2"; the
// result is "audio/en/hello_2_en.wav". A path without a folder must satisfy the stricter flat name
// rule instead.
std::optional<std::string> take_path(std::string_view asset_path, std::string_view locale) {
  std::optional<std::string_view> folder;
  std::string_view file = asset_path;
  if (const std::size_t slash = asset_path.find('/'); slash != std::string_view::npos) {
    folder = asset_path.substr(0, slash);
    file = asset_path.substr(slash + 1);
  }
  // The first slash already split off the folder, so a second one means deeper nesting, which
  // neither canonical form has.
  if (file.find('/') != std::string_view::npos) return std::nullopt;
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = file.substr(dot + 1);
  if (!is_take_audio_extension(extension)) return std::nullopt;
  const std::string_view stem = file.substr(0, dot);
  // The last underscore is the separator without ambiguity, because is_locale admits no underscore
  // while names may hold several.
  const std::size_t underscore = stem.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view name = stem.substr(0, underscore);
  // The equality ties the file to the language asked for; is_locale then refuses an empty or
  // malformed locale that merely happens to match the file name.
  if (stem.substr(underscore + 1) != locale || !is_locale(locale)) return std::nullopt;
  if (folder) {
    // The folder must repeat the locale of the file name, so "fr/hello_en.wav" is no take in
    // either language. A leading slash gives an empty folder, which fails here too.
    if (*folder != locale || !is_take_name(name)) return std::nullopt;
    std::string named(locale);
    named += '/';
    named += name;
    return join_take(named, locale, extension);
  }
  if (!is_flat_take_name(name)) return std::nullopt;
  return join_take(name, locale, extension);
}

// Reads the locale out of the file name, then lets take_path judge the whole, so the naming rule
// lives in one place. "audio/vo/intro/hello_en.wav" yields locale "en", but its two folders make
// take_path refuse it.
bool is_take_path(std::string_view path) {
  if (!path.starts_with(kAudioFolder)) return false;
  const std::string_view rest = path.substr(kAudioFolder.size());
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::size_t underscore = last.substr(0, dot).rfind('_');
  if (underscore == std::string_view::npos) return false;
  const std::string_view locale = last.substr(underscore + 1, dot - underscore - 1);
  const std::optional<std::string> built = take_path(rest, locale);
  return built && *built == path;
}

// Only the first "#" divides owner from field. For example "ab-12#line.text" becomes
// "ab12__line-text". The key is not validated here; other characters pass through as they are.
std::optional<std::string> asset_key_for_string(std::string_view string_key) {
  const std::size_t hash = string_key.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string key;
  for (char c : string_key.substr(0, hash)) {
    if (c != '-') key += c;
  }
  key += "__";
  for (char c : string_key.substr(hash + 1)) key += c == '.' ? '-' : c;
  return key;
}

// Only the first dot becomes a folder boundary: "intro.line.2" gives "vo/intro/line.2", with the
// later dot kept in the file name.
std::string voice_over_stem(std::string_view string_key) {
  std::string stem = "vo/";
  const std::size_t dot = string_key.find('.');
  if (dot == std::string_view::npos) {
    stem += string_key;
    return stem;
  }
  stem += string_key.substr(0, dot);
  stem += '/';
  stem += string_key.substr(dot + 1);
  return stem;
}

std::expected<TakeFile, CommandError> find_take(const stdfs::path& root,
                                                std::string_view string_key,
                                                std::string_view locale,
                                                std::optional<std::string_view> asset,
                                                std::optional<std::string_view> name) {
  // `resolution` is stored as a view, so it has to be one of the constants with static lifetime.
  auto found = [&](std::string asset_key, std::string path, std::string_view resolution) {
    return TakeFile{std::move(asset_key), std::move(path), std::string(locale), resolution};
  };
  // An asset path that forms no take in this locale, or whose file is gone, is not an error: the
  // search goes on with the name and then the string key.
  if (asset) {
    if (std::optional<std::string> path = take_path(*asset, locale);
        path && exists_in_project(root, *path)) {
      const std::string_view file = std::string_view(*path).substr(path->rfind('/') + 1);
      return found(std::string(file.substr(0, file.rfind('_'))), std::move(*path), kExplicit);
    }
  }
  // Name and locale are checked before they are joined, so this step builds canonical named paths
  // only; a bad name skips the step.
  if (name && is_take_name(*name) && is_locale(locale)) {
    std::string stem(locale);
    stem += '/';
    stem += *name;
    for (std::string_view extension : kTakeExtensions) {
      std::string path = join_take(stem, locale, extension);
      if (exists_in_project(root, path))
        return found(std::string(*name), std::move(path), kConvention);
    }
  }
  // The voice-over stem is pushed unconditionally, so `stems` is never empty and stems.front()
  // below is valid. Without a "#" in the key, that front is the voice-over stem itself.
  std::vector<std::string> stems;
  if (auto key = asset_key_for_string(string_key)) stems.push_back(std::move(*key));
  stems.push_back(voice_over_stem(string_key));
  for (const std::string& stem : stems) {
    for (std::string_view extension : kTakeExtensions) {
      std::string path = join_take(stem, locale, extension);
      if (exists_in_project(root, path)) return found(stem, std::move(path), kConvention);
    }
  }
  return std::unexpected(
      CommandError(ErrorKind::kNotFound, kNobodyRecorded)
          .with_detail("subject", json::Value{{"assetKey", stems.front()}, {"kind", "audio"}}));
}

// Walks depth first with its own stack of folders, so deep nesting costs no call stack. An
// unreadable folder or entry is skipped and the rest is still listed.
std::vector<std::string> list_recordings(const stdfs::path& root) {
  std::vector<std::string> kept;
  std::vector<stdfs::path> folders{root / "audio"};
  while (!folders.empty()) {
    const stdfs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    stdfs::directory_iterator entries(folder, error);
    if (error) continue;
    // When increment fails, the iterator becomes the end iterator: the loop stops for this folder,
    // and what it already gave is kept.
    for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
      const stdfs::directory_entry& entry = *entries;
      std::error_code entry_error;
      // symlink_status does not follow links, so a linked folder met here is neither entered,
      // which rules out cycles through links, nor taken for a regular file.
      const stdfs::file_status status = entry.symlink_status(entry_error);
      if (entry_error) continue;
      if (stdfs::is_directory(status)) {
        folders.push_back(entry.path());
        continue;
      }
      if (!stdfs::is_regular_file(status)) continue;
      std::string relative = text::utf8_lossy(entry.path().lexically_relative(root).native());
      std::ranges::replace(relative, '\\', '/');
      if (!is_take_path(relative)) continue;
      struct stat file_status {};
      if (::lstat(entry.path().c_str(), &file_status) != 0) continue;
      if (static_cast<std::uint64_t>(file_status.st_size) > kMaxTakeBytes) continue;
      kept.push_back(std::move(relative));
    }
  }
  // Directory order is unspecified and the stack visits the last folder found first; sorting makes
  // the result repeatable.
  std::ranges::sort(kept);
  return kept;
}

// Looks at the first bytes only, not at whether the rest decodes. For WAV the four size bytes
// between "RIFF" and "WAVE" are ignored, so 12 bytes are needed.
bool content_matches_extension(std::string_view extension, std::string_view bytes) {
  if (extension == "wav") {
    return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE";
  }
  if (extension == "ogg") return bytes.starts_with("OggS");
  if (extension == "mp3") {
    if (bytes.size() >= 3 && bytes.starts_with("ID3")) return true;
    // A frame sync is eleven set bits: 0xFF, then a byte of at least 0xE0, so FF FB passes and FF
    // 1B does not. The casts matter where char is signed, as 0xFB would compare as a negative
    // number.
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) >= 0xE0;
  }
  return false;
}

std::string_view format_display_name(std::string_view format) {
  if (format == "ogg") return "Ogg";
  if (format == "mp3") return "MP3";
  return "WAV";
}

std::string_view mime_type_of_format(std::string_view format) {
  if (format == "ogg") return "audio/ogg";
  if (format == "mp3") return "audio/mpeg";
  return "audio/wav";
}

CommandError invalid_take_error(std::string_view argument, std::string sentence,
                                std::optional<std::string_view> issue_message) {
  std::optional<std::string> issue;
  if (issue_message) issue = std::string(*issue_message);
  return CommandError::invalid_field(std::move(sentence), {std::string(argument)},
                                     std::move(issue));
}

// The first failing check decides the answer, and each names the argument at fault. The format is
// checked before the content, so a failed content match means bytes of another kind and not an
// unknown extension.
std::expected<void, CommandError> check_take_upload(std::string_view locale,
                                                    std::string_view format,
                                                    std::string_view bytes) {
  if (!is_locale(locale)) {
    return std::unexpected(
        invalid_take_error("locale", "StorLoom cannot keep a take for that language."));
  }
  if (!is_take_audio_extension(format)) {
    return std::unexpected(invalid_take_error(
        "format", "StorLoom keeps takes as WAV, Ogg or MP3, and this is none of them."));
  }
  if (bytes.empty()) {
    return std::unexpected(invalid_take_error("data", "A take with no sound in it was not kept."));
  }
  if (!content_matches_extension(format, bytes)) {
    std::string upper(format);
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(c - 32); });
    return std::unexpected(invalid_take_error(
        "data",
        "This take is not the " + upper + " file it says it is, so StorLoom did not keep it."));
  }
  return {};
}

}  // namespace takes
}  // namespace storloom::audio
