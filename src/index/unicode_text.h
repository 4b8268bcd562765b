// Unicode white space and case for the index's texts. White space is the rule of
// text/white_space.h: an invalid byte is never white space and is kept as it is.
//
// Plain functions without state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace storloom::index {

// The runs of text between white space, empty runs left out.
std::vector<std::string_view> split_white(std::string_view text);

// A character cue as a name: "^" and everything in parentheses removed, white space runs made
// one blank, then lowercase with the first letter of every word capitalised (after a blank, an
// apostrophe, a hyphen, a full stop or U+2019). Empty when nothing is left.
std::string cue_name(std::string_view cue);

}  // namespace storloom::index
