// The strict reader. Recursive descent over the bytes; the nesting limit bounds the recursion.
// Line and column are worked out only when a fault is reported.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "json/kept_members.h"
#include "json/text_out.h"
#include "text/utf8.h"

namespace storloom::json {

namespace {

// The outermost array or object counts as level 1, so the 128th opening bracket is refused at its
// own place, while scalars inside the 127th level still read.
constexpr int kMaxDepth = 127;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in one to four bytes, for example 0xE9 as C3 A9 and 0x20AC as E2 82 AC. It
// does not test for surrogates, so read_escape has to refuse or pair them first.
void append_utf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads one document and is then spent: pos_ only moves forward and a refusal moves error_ out, so
// another read needs a new Reader. The bool read methods start with pos_ on the first byte of
// their construct and, on success, leave it just past the last; on false the fault is already in
// error_. text_ is only a view, so the caller's bytes must outlive the read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // With `kept`, a top-level object keeps only the members it names.
  std::expected<Value, ParseError> read_document(const std::span<const std::string_view>* kept) {
    if (text_.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the value", 0);
    skip_space();
    Value value;
    // Only a text that opens with '{' can use `kept`. That direct call starts at depth 1, the
    // level read_value would have passed, so the nesting limit is the same on both ways.
    const bool read = kept != nullptr && pos_ < text_.size() && text_[pos_] == '{'
                          ? read_object(value, 1, kept)
                          : read_value(value, 0);
    if (!read) return std::unexpected(std::move(*error_));
    skip_space();
    if (pos_ < text_.size()) return fail("unexpected text after the value", pos_);
    return value;
  }

 private:
  // Only for read_document, which calls it before any read or after a successful one, when error_
  // is still empty and the new fault is surely the one handed out.
  std::unexpected<ParseError> fail(std::string what, std::size_t at) {
    record(std::move(what), at);
    return std::unexpected(std::move(*error_));
  }

  // Keeps the first fault only; callers unwind by answering false.
  bool record(std::string what, std::size_t at) {
    if (error_) return false;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column = at - line_start + 1;
    what += " at line " + std::to_string(line) + " column " + std::to_string(column);
    error_ = ParseError{std::move(what), line, column};
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // What stands at the reader's place, for a fault's description.
  std::string found() const {
    if (pos_ >= text_.size()) return "end of text";
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
  }

  // `depth` is the number of arrays and objects already open around the value; only the two
  // bracket cases add one.
  bool read_value(Value& out, int depth) {
    if (pos_ >= text_.size()) return record("expected a value, found end of text", pos_);
    switch (text_[pos_]) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 't':
        return read_literal("true", Value(true), out);
      case 'f':
        return read_literal("false", Value(false), out);
      case 'n':
        return read_literal("null", Value(nullptr), out);
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return read_number(out);
        return record("expected a value, found " + found(), pos_);
    }
  }

  // Only the word itself is compared: in "trueish" this succeeds after four bytes and the caller
  // then refuses the 'i'.
  bool read_literal(std::string_view word, Value value, Value& out) {
    if (text_.substr(pos_, word.size()) != word) return record("invalid literal", pos_);
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  // With `keep` false the elements are checked in full but not built: `out` stays empty.
  bool read_array(Value& out, int depth, bool keep = true) {
    if (depth > kMaxDepth) return record("nesting deeper than 127 levels", pos_);
    ++pos_;  // '['
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (keep) {
        // The element is read in place in the vector, which does not grow again until the
        // recursive call returns, so the reference to back() stays valid.
        elements.emplace_back();
        if (!read_value(elements.back(), depth)) return false;
      } else if (!skip_value(depth)) {
        return false;
      }
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        // The loop then demands another element, so "[1,]" is refused at the ']'.
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return record("expected ',' or ']', found " + found(), pos_);
    }
  }

  // With `kept`, a member whose key is not named is checked by skip_value and its key goes into
  // `skipped`; named ones are built. A key can belong to just one of the two sets, so together
  // they find each duplicate. `kept` is not passed down, so a kept member is built whole.
  bool read_object(Value& out, int depth, const std::span<const std::string_view>* kept = nullptr) {
    if (depth > kMaxDepth) return record("nesting deeper than 127 levels", pos_);
    SeenKeys skipped;
    ++pos_;  // '{'
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return record("expected a string key, found " + found(), pos_);
      }
      const std::size_t key_at = pos_;
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        return record("expected ':', found " + found(), pos_);
      }
      ++pos_;
      skip_space();
      if (kept != nullptr && std::find(kept->begin(), kept->end(), key) == kept->end()) {
        if (!skip_value(depth)) return false;
        // Tested only after the member's value was read, like try_emplace below, so a text with
        // both a bad value and a repeated key gets the same first fault either way.
        if (!skipped.insert(std::move(key))) return duplicate_key(skipped.last(), key_at);
      } else {
        Value member;
        if (!read_value(member, depth)) return false;
        auto [it, inserted] = members.try_emplace(std::move(key), std::move(member));
        if (!inserted) return duplicate_key(it->first, key_at);
      }
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return record("expected ',' or '}', found " + found(), pos_);
    }
  }

  // Quoting through the writers' own function escapes control characters, so a key cannot break
  // the line of the message.
  bool duplicate_key(const std::string& key, std::size_t at) {
    std::string what = "duplicate key ";
    detail::append_quoted(key, what);
    return record(std::move(what), at);
  }

  // The keys of one object read without building it. Keys in rising byte order, as every writer
  // here writes them, go in at the end at once; any other order costs a lookup.
  class SeenKeys {
   public:
    // False when the key was seen before; it is then last().
    bool insert(std::string key) {
      // A key greater than the largest so far must be new, so no search is needed; an equal key
      // fails this test and is caught by the insert below. After "a" and "c", the key "b" takes
      // the slower way, and a second "c" is the duplicate.
      if (keys_.empty() || *keys_.rbegin() < key) {
        keys_.emplace_hint(keys_.end(), std::move(key));
        return true;
      }
      auto [at, inserted] = keys_.insert(std::move(key));
      if (!inserted) duplicate_ = *at;
      return inserted;
    }
    const std::string& last() const { return duplicate_; }

   private:
    std::set<std::string> keys_;
    std::string duplicate_;
  };

  // The readers below check what read_value and its helpers check, in the same order, and build
  // nothing: a member left out is still read in full, so a fault in it is found all the same.
  bool skip_value(int depth) {
    if (pos_ >= text_.size()) return record("expected a value, found end of text", pos_);
    switch (text_[pos_]) {
      case '{':
        return skip_object(depth + 1);
      case '[': {
        Value ignored;
        return read_array(ignored, depth + 1, false);
      }
      case '"':
        // read_string appends, so without this the text would grow with each skipped string.
        scratch_.clear();
        return read_string(scratch_);
      default: {
        // Literals and numbers allocate nothing.
        Value ignored;
        return read_value(ignored, depth);
      }
    }
  }

  // An object whose members are all left out: only an empty object is built.
  bool skip_object(int depth) {
    // Static because read_object takes a pointer to the span. As it names no key, each member goes
    // the skipping way, and so do the objects nested in it.
    static constexpr std::span<const std::string_view> kNone;
    Value ignored;
    return read_object(ignored, depth, &kNone);
  }

  // Reads four hexadecimal digits after "\u" at `at` (the backslash).
  std::optional<std::uint32_t> read_hex4(std::size_t at) const {
    // Both callers pass an `at` inside the text, so the subtraction cannot wrap.
    if (text_.size() - at < 6) return std::nullopt;
    std::uint32_t code = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = hex_value(text_[i]);
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  // Appends the decoded text to `out`. Plain bytes are copied a run at a time, up to the closing
  // quote or a backslash: ab\ncd gives the run "ab", a newline from read_escape, then the run
  // "cd". An unterminated string is reported at its opening quote.
  bool read_string(std::string& out) {
    const std::size_t open = pos_;
    ++pos_;                  // '"'
    std::size_t run = pos_;  // start of the plain bytes not yet copied
    while (true) {
      if (pos_ >= text_.size()) return record("unterminated string", open);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_, run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) return record("unescaped control character in string", pos_);
      if (c < 0x80) {
        if (c == '\\') {
          out.append(text_, run, pos_ - run);
          if (!read_escape(out, open)) return false;
          run = pos_;
        } else {
          ++pos_;
        }
        continue;
      }
      // Zero means no valid sequence begins here; otherwise its bytes stay in the run and are
      // copied unchanged.
      const std::size_t length = text::utf8_sequence(text_, pos_);
      if (length == 0) return record("invalid UTF-8 in string", pos_);
      pos_ += length;
    }
  }

  bool read_escape(std::string& out, std::size_t open) {
    const std::size_t at = pos_;
    if (at + 1 >= text_.size()) return record("unterminated string", open);
    switch (text_[at + 1]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const auto code = read_hex4(at);
        if (!code) return record("invalid \\u escape", at);
        // Moved before the surrogate tests, so that pos_ is where a second half must start. It is
        // at most the end of the text, which substr still accepts.
        pos_ = at + 6;
        if (*code >= 0xDC00 && *code <= 0xDFFF) return record("lone surrogate escape", at);
        if (*code < 0xD800 || *code > 0xDBFF) {
          append_utf8(*code, out);
          return true;
        }
        // A high surrogate must be followed at once by an escaped low one.
        if (text_.substr(pos_, 2) != "\\u") return record("lone surrogate escape", at);
        const auto low = read_hex4(pos_);
        if (!low) return record("invalid \\u escape", pos_);
        if (*low < 0xDC00 || *low > 0xDFFF) return record("lone surrogate escape", at);
        pos_ += 6;
        append_utf8(0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00), out);
        return true;
      }
      default:
        return record("invalid escape", at);
    }
    pos_ = at + 2;
    return true;
  }

  // Checks the JSON grammar by hand first, since from_chars alone would take forms such as "1." or
  // "01". A number without fraction and exponent becomes an unsigned or, with a minus, a signed
  // 64-bit integer; one that does not fit falls through to double, as 18446744073709551616 does.
  // `p` runs ahead, and pos_ moves only once the grammar holds.
  bool read_number(Value& out) {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    const bool negative = text_[p] == '-';
    if (negative) ++p;
    // Integer part: "0" or a digit 1-9 followed by digits.
    if (p >= text_.size() || !is_digit(text_[p])) return record("invalid number", start);
    const std::size_t int_begin = p;
    if (text_[p] == '0') {
      ++p;
    } else {
      while (p < text_.size() && is_digit(text_[p])) ++p;
    }
    const std::size_t int_end = p;
    // Both stay equal when there is no fraction, so the search for a significant digit below has
    // nothing to walk.
    std::size_t frac_begin = p;
    std::size_t frac_end = p;
    bool integral = true;
    if (p < text_.size() && text_[p] == '.') {
      integral = false;
      ++p;
      frac_begin = p;
      if (p >= text_.size() || !is_digit(text_[p])) return record("invalid number", start);
      while (p < text_.size() && is_digit(text_[p])) ++p;
      frac_end = p;
    }
    // The exponent, saturated: only its sign matters once it is this large.
    long long exponent = 0;
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      integral = false;
      ++p;
      bool exp_negative = false;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
        exp_negative = text_[p] == '-';
        ++p;
      }
      if (p >= text_.size() || !is_digit(text_[p])) return record("invalid number", start);
      while (p < text_.size() && is_digit(text_[p])) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[p] - '0');
        ++p;
      }
      if (exp_negative) exponent = -exponent;
    }
    // Only a digit after a leading zero can still stand here, as in "01"; the loops above took the
    // others.
    if (p < text_.size() && is_digit(text_[p])) return record("invalid number", start);
    pos_ = p;
    const char* first = text_.data() + start;
    const char* last = text_.data() + p;

    if (integral) {
      if (!negative) {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = Value(value);
          return true;
        }
      } else if (p - int_begin > 1 || text_[int_begin] != '0') {  // "-0" is a double
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = Value(value);
          return true;
        }
      }
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Beyond the range either way: the place of the first significant digit says which.
      long long magnitude = exponent;
      bool nonzero = false;
      for (std::size_t i = int_begin; i < int_end && !nonzero; ++i) {
        if (text_[i] != '0') {
          // In "123e400" the digit 1 has two integer digits after it, so the magnitude is 402 and
          // the number is refused.
          magnitude += static_cast<long long>(int_end - i) - 1;
          nonzero = true;
        }
      }
      for (std::size_t i = frac_begin; i < frac_end && !nonzero; ++i) {
        if (text_[i] != '0') {
          // In "0.001e-400" the 1 is the third decimal, so the magnitude is -403 and the number
          // reads as 0.0.
          magnitude -= static_cast<long long>(i - frac_begin) + 1;
          nonzero = true;
        }
      }
      if (magnitude > 0) return record("number out of range", start);
      value = negative ? -0.0 : 0.0;  // too small for a double
    } else if (result.ec != std::errc() || result.ptr != last) {
      return record("invalid number", start);
    }
    out = Value(value);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<ParseError> error_;
  // The text of strings read only to be checked; its buffer is reused.
  std::string scratch_;
};

}  // namespace

std::expected<Value, ParseError> parse_strict(std::string_view text) {
  return Reader(text).read_document(nullptr);
}

std::expected<Value, ParseError> parse_strict_members(std::string_view text,
                                                      std::span<const std::string_view> kept) {
  return Reader(text).read_document(&kept);
}

}  // namespace storloom::json
