/*
 * Normalises an opened URL and recognises sign-in callbacks. The scheme must be lower-cased first,
 * because the callback test compares bytes and would miss "ORG.storloom.app:".
 */
#include "links/opened_url.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace storloom::links {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> url_text_from_system(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string url(text);
  for (std::size_t i = 0; i < colon; ++i) url[i] = text::ascii_lower(url[i]);
  return url;
}

std::optional<std::string> sign_in_callback_path(std::string_view url) {
  // The size test comes first so that the index of ':' exists.
  if (url.size() <= kSignInCallbackScheme.size() || !url.starts_with(kSignInCallbackScheme) ||
      url[kSignInCallbackScheme.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kSignInCallbackScheme.size() + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return "/" + std::string(rest);
}

}  // namespace storloom::links
