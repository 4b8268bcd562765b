// The words of a search text and the pieces of SQL built from them.
//
// A search text never reaches FTS5 as query syntax: every word is quoted and made a prefix term,
// and the characters that could end or break the quoting (the double quote, and NUL, at which
// FTS5 stops reading the expression) are removed from the words first. Plain functions, any
// thread; `indexable_terms` alone needs the connection, under the caller's index lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "index/database.h"

namespace storloom::index {

// The text split at every run of Unicode white space, double quotes and NUL removed from each
// piece, empty pieces dropped. Invalid UTF-8 reads as U+FFFD.
std::vector<std::string> query_terms(std::string_view text);

// The words the snippet of a script line looks for: the same split and removals, each piece
// lowercased (Unicode full lowercasing); pieces that became empty are kept, and skipped later.
std::vector<std::string> lowered_words(std::string_view text);

// `count` texts "?".
std::vector<std::string> placeholders(std::size_t count);
// The placeholders joined with ", ": "?, ?, ?".
std::string placeholder_list(std::size_t count);

// The words in which the search table's tokenizer (unicode61, remove_diacritics 2) finds at
// least one token, in order, each kept once: a word whose tokens an earlier word gave is left out.
// A word of punctuation alone would otherwise become an empty phrase, which matches nothing and
// so empties the whole AND. Asks the connection's own tokenizer, so
// the answer follows the Unicode tables SQLite was built with.
DbResult<std::vector<std::string>> indexable_terms(Database& db,
                                                   const std::vector<std::string>& terms);

// `"w1"* AND "w2"*`: each word an exact-word prefix query. The words hold no double quote.
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace storloom::index
