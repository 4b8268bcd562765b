#include "index/query_terms.h"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>

#include "text/white_space.h"

namespace storloom::index {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point of `text` at `offset`, advancing it; malformed bytes read as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& offset) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(offset);
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void append_utf8(char32_t c, std::string& out) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (!error) out.append(bytes, static_cast<std::size_t>(length));
}

// The pieces of the text between runs of white space, with the characters that could break the
// quoting of an FTS5 string removed. Empty pieces are kept; callers decide.
std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_piece = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t c = next_code_point(text, offset);
    if (text::is_white_space(c)) {
      if (in_piece) pieces.push_back(std::move(current));
      current.clear();
      in_piece = false;
      continue;
    }
    in_piece = true;
    if (c == U'"' || c == U'\0') continue;
    append_utf8(c, current);
  }
  if (in_piece) pieces.push_back(std::move(current));
  return pieces;
}

// The tokens the tokenizer makes of one word, as the search table would look them up.
struct WordTokens {
  std::vector<std::string> tokens;
};

int collect_token(void* context, int, const char* token, int length, int, int) {
  static_cast<WordTokens*>(context)->tokens.emplace_back(token, static_cast<std::size_t>(length));
  return SQLITE_OK;
}

DbResult<fts5_api*> fts5_of(Database& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db.error(rc));
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return std::unexpected(db.error(rc));
  if (api == nullptr) return std::unexpected(DbError{SQLITE_ERROR, "FTS5 is not available"});
  return api;
}

}  // namespace

std::vector<std::string> query_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string& piece : split_pieces(text)) {
    if (!piece.empty()) terms.push_back(std::move(piece));
  }
  return terms;
}

std::vector<std::string> lowered_words(std::string_view text) {
  std::vector<std::string> words;
  for (const std::string& piece : split_pieces(text)) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(piece).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    words.push_back(std::move(lowered));
  }
  return words;
}

std::vector<std::string> placeholders(std::size_t count) {
  return std::vector<std::string>(count, "?");
}

std::string placeholder_list(std::size_t count) {
  std::string list;
  for (const std::string& placeholder : placeholders(count)) {
    if (!list.empty()) list += ", ";
    list += placeholder;
  }
  return list;
}

DbResult<std::vector<std::string>> indexable_terms(Database& db,
                                                   const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  if (terms.empty()) return kept;
  auto api = fts5_of(db);
  if (!api) return std::unexpected(std::move(api.error()));
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  int rc = (*api)->xFindTokenizer(*api, "unicode61", &user_data, &tokenizer);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc, "the unicode61 tokenizer is missing"});
  // The search table's own options: what is a token there is a token here.
  const char* options[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* instance = nullptr;
  rc = tokenizer.xCreate(user_data, options, 2, &instance);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc, "the unicode61 tokenizer failed"});
  // A word whose tokens an earlier word already gave ("ada", "Ada!", "ADÁ") is the same phrase
  // to FTS5 and matches the same rows; ranking and snippets cost the square of the number of
  // phrases, so a pasted text repeating one word would hold the index lock for a long time.
  std::set<std::vector<std::string>> seen;
  for (const std::string& term : terms) {
    WordTokens word;
    rc = tokenizer.xTokenize(instance, &word, FTS5_TOKENIZE_QUERY, term.data(),
                             static_cast<int>(term.size()), collect_token);
    if (rc != SQLITE_OK) break;
    if (!word.tokens.empty() && seen.insert(std::move(word.tokens)).second) kept.push_back(term);
  }
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc, "the unicode61 tokenizer failed"});
  return kept;
}

std::string match_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    expression += term;
    expression += "\"*";
  }
  return expression;
}

}  // namespace storloom::index
