// The Content-Type the window gets for a file, chosen by its extension. Shared by the asset-table
// generator (embedded files) and the asset scheme (files allowed at run time).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace storloom::framework {

// Takes what follows the last dot of the path's last segment, lowercases it and looks it up in a
// small constant table; a path without an extension, or with an unlisted one, gets the generic
// binary type. The returned view points at a string literal, so it outlives the call and the path.
inline std::string_view content_type_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has its dot at 2 and its slash
  // at 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  // std::tolower is undefined for negative values, which bytes above 127 can be as plain char,
  // hence the unsigned parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},  {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},   {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain"}, {"md", "text/markdown"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},  {"webp", "image/webp"},
      {"ico", "image/x-icon"},     {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},         {"otf", "font/otf"},   {"wasm", "application/wasm"},
      {"wav", "audio/wav"},        {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},        {"m4a", "audio/mp4"},  {"aac", "audio/aac"},
      {"flac", "audio/flac"},      {"mp4", "video/mp4"},  {"webm", "video/webm"},
  };
  for (const Entry& entry : kTypes) {
    if (entry.ext == ext) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace storloom::framework
