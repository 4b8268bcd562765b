// Markdown to plain text for the search body of board cards: markup goes, words stay. Works
// line by line with a fixed set of regular expressions (RE2, so matching is linear in the line's
// length whatever the text), no Markdown parser.
//
// The patterns are compiled once per process, on first use, and only read afterwards; any
// thread may call markdown_to_text.
#pragma once

#include <string>
#include <string_view>

namespace storloom::index {

// Never fails. Blank lines never reach the result; all-markup text gives the empty text.
std::string markdown_to_text(std::string_view markdown);

// A pattern written with Unicode-meaning classes, made ready for RE2, whose own classes are
// ASCII only: "\s" becomes the White_Space characters and "\d" any decimal digit (\p{Nd}), both
// inside and outside brackets; escaped backslashes are left alone.
std::string unicode_pattern(std::string_view pattern);

}  // namespace storloom::index
