/*
 * Turns strings, numbers and the other scalars into JSON text, for writers that walk arrays and
 * objects themselves. append_scalar picks the form by the value's type and hands strings and
 * numbers to the other functions, which append to the caller's string. A finite double gets a
 * fraction or an exponent, so the strict reader reads it back as a double and not as an integer.
 */
#include "json/text_out.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace storloom::json {

namespace {

template <typename Int>
void append_integer(Int value, std::string& out) {
  // The longest 64-bit integer takes 20 characters, sign included, so the result needs no error
  // check.
  std::array<char, 24> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

}  // namespace

void append_double(double value, std::string& out, ExponentPlus plus) {
  // Handled apart because the `value < 0` test below does not see the sign of -0.0.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (!std::isfinite(value)) {
    // The model holds no NaN or infinity; a value built in code that smuggles one in is written
    // as null so the text at least stays JSON.
    out += "null";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form, "d[.ddd]e±XX"; laid out again below.
  std::array<char, 40> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::scientific);
  std::string_view sci(buffer.data(), result.ptr - buffer.data());
  const std::size_t e_at = sci.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes no leading '+'. Reading "05" as a number also drops the padding zero.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  // Plain notation from 1e-5 to below 1e16, in three layouts: 1.234e-05 gives 0.00001234, 123.45
  // is split after exponent + 1 = 3 digits, and 1500 (digits "15", exponent 3) gets two zeros and
  // ".0".
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count > exponent + 1) {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    }
    return;
  }
  // Outside that range 1e16 becomes 1e+16 or 1e16, as `plus` says, and 1.5e-07 becomes 1.5e-7.
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  if (exponent < 0) {
    out += "e-";
  } else {
    out += plus == ExponentPlus::kWritten ? "e+" : "e";
  }
  append_integer(exponent < 0 ? -exponent : exponent, out);
}

namespace detail {

// Copies the bytes between escapes in runs. UTF-8 is not checked here, so the output is valid JSON
// only if the text was valid UTF-8.
void append_quoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned type, bytes from 0x80 up could compare as negative and be escaped as
    // control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
        break;
    }
  }
  out.append(text, run);
  out += '"';
}

bool append_scalar(const Value& value, std::string& out, ExponentPlus plus) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
      append_integer(value.get<std::uint64_t>(), out);
      return true;
    case Value::value_t::number_integer:
      append_integer(value.get<std::int64_t>(), out);
      return true;
    case Value::value_t::number_float:
      append_double(value.get<double>(), out, plus);
      return true;
    case Value::value_t::string:
      append_quoted(value.get_ref<const Value::string_t&>(), out);
      return true;
    case Value::value_t::array:
    case Value::value_t::object:
      return false;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      // Neither is part of our model (the reader never makes one); write something that reads.
      out += "null";
      return true;
  }
  // Reached only when type() holds none of the enumerators, as each case above returns.
  out += "null";
  return true;
}

}  // namespace detail
}  // namespace storloom::json
