/*
 * Reads JSON text by pulling: a caller asks for a token, an element or a key, and the one cursor
 * `i_` moves forward over the text. `next` consumes scalars whole but leaves the cursor on an
 * opening bracket, so a container is read as enter, then next_element or next_key with enter_value
 * before each value, then leave. `remaining_depth_` and `first_` follow the open containers and
 * must be unwound together. Decoded strings may live in `scratch_`, which the next string
 * overwrites. Errors get their line and column from the cursor, so whether a byte is consumed
 * before or after a check decides the reported place.
 */
#include "json_text_decoder.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace base::json::detail {

namespace {

// The final return answers for a value outside the enumerators, which a cast could produce.
std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "syntax error";
}

bool is_digit(int b) { return b >= '0' && b <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes, six bits in each continuation byte. For 0xE9 the
// second branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates are not tested here;
// parse_unicode_escape pairs or rejects them first.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes each sequence instead of only matching bit patterns, because the value is needed to
// reject bad forms that look well shaped. An empty string passes.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which would otherwise read past the end when a
    // sequence is cut short.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above 0x10FFFF. The bytes C0 80 decode to 0
    // with length 2, below 0x80, so they fail; ED A0 80 decodes to 0xD800 and fails as a
    // surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

DecodeError TextDecoder::at(std::string message, std::size_t index) const {
  const std::size_t before = s_.substr(0, index).rfind('\n');
  const std::size_t start_of_line = before == std::string_view::npos ? 0 : before + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start_of_line; ++k)
    if (s_[k] == '\n') ++line;
  DecodeError e{std::move(message)};
  e.line = line;
  e.column = index - start_of_line;
  return e;
}

DecodeError TextDecoder::error(Syntax code) const { return at(std::string(syntax_text(code)), i_); }

// The looked-at byte is not consumed yet, so adding one makes the column that byte's place counted
// from 1. At the end of the text there is no such byte, and the clamp makes the place the same as
// for `error`.
DecodeError TextDecoder::peek_error(Syntax code) const {
  return at(std::string(syntax_text(code)), std::min(s_.size(), i_ + 1));
}

// An error that already has a position came from closer to the fault and is kept as it is.
// Otherwise the message is placed at the current cursor, so the result depends on how far reading
// has gone when this is called.
DecodeError TextDecoder::place(DecodeError e) {
  if (e.has_position()) return e;
  DecodeError placed = at(std::move(e.message), i_);
  return placed;
}

// Leaves the cursor on the returned byte, so calling it twice in a row is harmless. The cast to
// unsigned char matters: a byte of 0x80 or more could otherwise come out negative and be confused
// with the -1 for the end.
int TextDecoder::parse_whitespace() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
    else return static_cast<unsigned char>(c);
  }
  return -1;
}

// The caller has matched and consumed the first letter. What follows the literal is not checked,
// so "nullx" succeeds here and the x is left for the next structural check or for `finish`.
Status TextDecoder::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
    // Consumes the byte before comparing it, so the error's column is that of the mismatching
    // byte.
    if (s_[i_++] != expected) return std::unexpected(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

Decoded<std::uint16_t> TextDecoder::decode_hex_escape() {
  if (s_.size() - i_ < 4) {
    // Moving to the end places the error at the end of the text, not at the start of the short
    // escape.
    i_ = s_.size();
    return std::unexpected(error(Syntax::EofWhileParsingString));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_ + k]);
    // A bad digit is remembered rather than reported at once, so the cursor passes all four
    // characters and the error is placed after the whole escape.
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return std::unexpected(error(Syntax::InvalidEscape));
  return static_cast<std::uint16_t>(v);
}

Status TextDecoder::parse_unicode_escape(bool validate) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  if (validate && n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
  for (;;) {
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(scratch_, n);
      return {};
    }
    const std::uint32_t n1 = n;
    if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
    if (s_[i_] == '\\') {
      ++i_;
    } else {
      // The offending byte is consumed first so that `error` places the fault on it; the same is
      // done below when the byte after the backslash is not `u`.
      ++i_;
      return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
    }
    if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
    if (s_[i_] == 'u') {
      ++i_;
    } else {
      ++i_;
      return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
    }
    auto second = decode_hex_escape();
    if (!second) return std::unexpected(std::move(second.error()));
    const std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
    // Each half carries ten bits. For D83D DE00 that is (0x3D << 10) | 0x200 = 0xF600, and adding
    // 0x10000 gives 0x1F600.
    push_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }
}

// Runs with the backslash already consumed and appends the decoded character to scratch_. The
// escape letter is consumed before it is judged, so an unknown one is reported at its own place.
Status TextDecoder::parse_escape(bool validate) {
  if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
  const char ch = s_[i_++];
  switch (ch) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u':
      // When skipping, four hex digits are enough: nothing is appended and surrogates are not
      // paired, so a lone half that a read would reject passes here.
      if (!validate) {
        auto h = decode_hex_escape();
        if (!h) return std::unexpected(std::move(h.error()));
        return {};
      }
      return parse_unicode_escape(validate);
    default: return std::unexpected(error(Syntax::InvalidEscape));
  }
  return {};
}

// `validate` false: an ignored string, whose escapes are only checked for
// shape and whose bytes are not checked as UTF-8 (a skipped value is only
// walked over).
Decoded<std::string_view> TextDecoder::parse_str(bool validate) {
  // Ends the life of a view returned earlier from scratch_. Callers must copy or finish with a
  // decoded string before another string is read.
  scratch_.clear();
  bool copied = false;
  std::size_t start = i_;
  for (;;) {
    // Runs over plain bytes without copying. Bytes of 0x80 and above pass through here and are
    // checked as a whole once the closing quote is found.
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
    const char c = s_[i_];
    if (c == '"') {
      std::string_view result;
      // With no escape seen, the result is a slice of the input and needs no copy. Otherwise the
      // last plain run joins the earlier pieces in scratch_: for `a\nb` these are "a", the
      // newline, then "b".
      if (!copied) {
        result = s_.substr(start, i_ - start);
      } else {
        scratch_.append(s_.data() + start, i_ - start);
        result = scratch_;
      }
      // The quote is consumed before the UTF-8 check, so an encoding error is placed just after
      // the string and not at the bad byte.
      ++i_;
      if (validate && !valid_utf8(result)) return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
      return result;
    }
    if (c == '\\') {
      // Saves the plain run before the escape; it has to go in before parse_escape appends its own
      // character, or the order would be lost. `start` is then moved past the escape so that its
      // raw text is not copied.
      scratch_.append(s_.data() + start, i_ - start);
      copied = true;
      ++i_;
      if (auto st = parse_escape(validate); !st) return std::unexpected(std::move(st.error()));
      start = i_;
      continue;
    }
    // A skipped string reports the control character before it, a read one after it.
    if (validate) ++i_;
    return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
  }
}

// `start` is the first digit, after any minus sign, and the cursor is just past the number.
// Without a range check only the kind is set, and `out.f` is left alone.
Status TextDecoder::float_from_text(std::size_t start, bool positive, Token& out, bool check_range) {
  out.kind = Kind::Float;
  if (!check_range) return {};
  // strtod needs a terminated string, which a slice of the input is not, so the text is copied
  // with its sign put back.
  std::string text;
  text.reserve(i_ - start + 1);
  if (!positive) text += '-';
  text.append(s_.data() + start, i_ - start);
  const double v = std::strtod(text.c_str(), nullptr);
  // Overflow shows up as infinity, so 1e400 is an error. A number too small for a double is not
  // refused and takes whatever strtod returns, zero or close to it.
  if (std::isinf(v)) return std::unexpected(error(Syntax::NumberOutOfRange));
  out.f = v;
  return {};
}

// Checks the exponent's form and size; the value itself is still worked out from the text by
// float_from_text. `exp` exists to notice an exponent that does not fit 32 bits.
Status TextDecoder::parse_exponent_tail(std::size_t start, bool positive, Token& out, bool check_range) {
  ++i_;  // 'e'
  bool positive_exp = true;
  if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
  if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
  const char first = s_[i_++];
  if (!is_digit(static_cast<unsigned char>(first))) return std::unexpected(error(Syntax::InvalidNumber));
  std::int32_t exp = first - '0';
  while (is_digit(peek_byte())) {
    const int digit = s_[i_++] - '0';
    // Tests before multiplying, since signed overflow is undefined. INT32_MAX is 2147483647, so
    // after 214748364 a 7 still fits and an 8 takes this branch.
    if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // An exponent beyond i32: a non-zero number growing fails at once as
      // out of range (where ranges are checked); anything else reads as zero.
      const std::string_view mantissa = s_.substr(start, i_ - start);
      // Cutting at the e keeps the exponent's own digits out of the search. In 0.00e9999999999 no
      // digit from 1 to 9 comes before the e, so the number is zero however large the exponent,
      // and no range error is raised.
      const bool zero = mantissa.substr(0, mantissa.find_first_of("eE")).find_first_of("123456789") ==
                        std::string_view::npos;
      if (!zero && positive_exp && check_range) return std::unexpected(error(Syntax::NumberOutOfRange));
      while (is_digit(peek_byte())) ++i_;
      out.kind = Kind::Float;
      // The sign is kept, so -1e-9999999999 reads as -0.0.
      out.f = positive ? 0.0 : -0.0;
      return {};
    }
    exp = exp * 10 + digit;
  }
  return float_from_text(start, positive, out, check_range);
}

// At least one digit must follow the point. "1." at the end of the text reports the end, while
// "1.x" reports an invalid number at the x.
Status TextDecoder::parse_decimal_tail(std::size_t start, bool positive, Token& out, bool check_range) {
  ++i_;  // '.'
  bool digits = false;
  while (is_digit(peek_byte())) {
    ++i_;
    digits = true;
  }
  if (!digits) {
    if (i_ < s_.size()) return std::unexpected(peek_error(Syntax::InvalidNumber));
    return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  }
  const int b = peek_byte();
  if (b == 'e' || b == 'E') return parse_exponent_tail(start, positive, out, check_range);
  return float_from_text(start, positive, out, check_range);
}

// Whole numbers are gathered in 64 bits and get the narrowest fitting kind: Unsigned without a
// sign, Signed with one, Float when neither can hold them. A point or an exponent makes the number
// a Float whatever its value, so 1.0 does not become an integer.
Status TextDecoder::parse_number(bool positive, Token& out, bool check_range) {
  const std::size_t start = i_;
  if (i_ >= s_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
  const char first = s_[i_++];
  std::uint64_t sig = 0;
  if (first == '0') {
    // A zero may not be followed by another digit, so 01 fails at the 1 and not at the 0.
    if (is_digit(peek_byte())) return std::unexpected(peek_error(Syntax::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t max = UINT64_MAX;
    while (is_digit(peek_byte())) {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // Checks that sig * 10 + digit stays within 64 bits. The limit is 18446744073709551615:
      // after 1844674407370955161 a 5 still fits, and a 6 sends the number to the float path,
      // which rereads the digits from `start`.
      if (sig >= max / 10 && (sig > max / 10 || digit > max % 10)) {
        // Too long for u64: the number is read as a float.
        while (is_digit(peek_byte())) ++i_;
        const int b = peek_byte();
        if (b == '.') return parse_decimal_tail(start, positive, out, check_range);
        if (b == 'e' || b == 'E') return parse_exponent_tail(start, positive, out, check_range);
        return float_from_text(start, positive, out, check_range);
      }
      ++i_;
      sig = sig * 10 + digit;
    }
  } else {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  const int b = peek_byte();
  if (b == '.') return parse_decimal_tail(start, positive, out, check_range);
  if (b == 'e' || b == 'E') return parse_exponent_tail(start, positive, out, check_range);
  if (positive) {
    out.kind = Kind::Unsigned;
    out.u = sig;
  } else if (sig == 0) {
    out.kind = Kind::Float;  // -0 is a float: no integer kind holds it
    out.f = -0.0;
  } else if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    out.kind = Kind::Signed;
    // The magnitude 9223372036854775808 has no positive int64_t form, so it cannot be cast and
    // then negated; it maps straight to INT64_MIN. One more, -9223372036854775809, falls to the
    // float branch below.
    out.i = sig == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(sig);
  } else {
    out.kind = Kind::Float;
    out.f = -static_cast<double>(sig);
  }
  return {};
}

// The first byte after white space decides the kind. A returned string is a view that lasts until
// the next string is parsed.
Decoded<Token> TextDecoder::next() {
  const int b = parse_whitespace();
  if (b < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  Token t;
  switch (b) {
    case 'n':
      ++i_;
      if (auto st = parse_ident("ull"); !st) return std::unexpected(std::move(st.error()));
      t.kind = Kind::Null;
      return t;
    case 't':
      ++i_;
      if (auto st = parse_ident("rue"); !st) return std::unexpected(std::move(st.error()));
      t.kind = Kind::Bool;
      t.boolean = true;
      return t;
    case 'f':
      ++i_;
      if (auto st = parse_ident("alse"); !st) return std::unexpected(std::move(st.error()));
      t.kind = Kind::Bool;
      return t;
    case '"': {
      ++i_;
      auto s = parse_str(true);
      if (!s) return std::unexpected(std::move(s.error()));
      t.kind = Kind::String;
      t.string = *s;
      return t;
    }
    case '-':
      ++i_;
      if (auto st = parse_number(false, t, true); !st) return std::unexpected(std::move(st.error()));
      return t;
    // Brackets are reported but not consumed. Entering the container steps over the bracket, and
    // doing so here as well would lose the first byte inside.
    case '[': t.kind = Kind::Array; return t;
    case '{': t.kind = Kind::Object; return t;
    default:
      if (is_digit(b)) {
        if (auto st = parse_number(true, t, true); !st) return std::unexpected(std::move(st.error()));
        return t;
      }
      return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
  }
}

// On false just white space has been consumed and the value is still there for another reader. A
// word that begins with n but is not null is an error, not false.
Decoded<bool> TextDecoder::take_null() {
  if (parse_whitespace() != 'n') return false;
  ++i_;
  if (auto st = parse_ident("ull"); !st) return std::unexpected(std::move(st.error()));
  return true;
}

// Judges by the first byte alone and consumes no more than white space, so text such as "nope"
// peeks as Null and fails once it is read.
Peek TextDecoder::peek() {
  const int b = parse_whitespace();
  switch (b) {
    case -1: return Peek::End;
    case 'n': return Peek::Null;
    case 't':
    case 'f': return Peek::Bool;
    case '"': return Peek::String;
    case '[': return Peek::Array;
    case '{': return Peek::Object;
    case '-': return Peek::Number;
    default: return is_digit(b) ? Peek::Number : Peek::Other;
  }
}

// Shared by arrays and objects. It steps over whatever byte the cursor is on, so the caller must
// already know that an opening bracket is there.
Status TextDecoder::enter_container() {
  parse_whitespace();
  // The count drops before the test: from 128, 127 containers can be open at once and entering the
  // 128th fails. This also bounds the recursion in parse_value.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
  ++i_;
  first_.push_back(true);
  return {};
}

Status TextDecoder::enter_array() { return enter_container(); }
Status TextDecoder::enter_object() { return enter_container(); }

// Moves to the next element and says whether there is one. The closing bracket is left in place
// for leave_array to consume.
Decoded<bool> TextDecoder::next_element() {
  int b = parse_whitespace();
  if (b == ']') return false;
  // A comma counts as a separator only after the first element. In "[,1]" it is taken for the
  // start of an element, so the read that follows reports "expected value".
  if (b == ',' && !first_.back()) {
    ++i_;
    b = parse_whitespace();
  } else if (b >= 0) {
    if (!first_.back()) return std::unexpected(peek_error(Syntax::ExpectedListCommaOrEnd));
    first_.back() = false;
  } else {
    return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  }
  // Reached with a bracket only after a comma, since one seen at the start has already returned
  // false: this is the "[1,]" case.
  if (b == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (b < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return true;
}

// Closes an array even if the caller stopped early. Leaving [1,2] after the 1 finds a comma, steps
// over it and reports trailing characters at the 2; a bracket after the comma is reported as a
// trailing comma.
Status TextDecoder::end_seq() {
  const int b = parse_whitespace();
  if (b == ']') {
    ++i_;
    return {};
  }
  if (b == ',') {
    ++i_;
    if (parse_whitespace() == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
    return std::unexpected(peek_error(Syntax::TrailingCharacters));
  }
  if (b >= 0) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return std::unexpected(peek_error(Syntax::EofWhileParsingList));
}

// Unlike end_seq, this does not look beyond a comma: a comma where the end is due is reported on
// the spot as trailing, even if another key follows.
Status TextDecoder::end_map() {
  const int b = parse_whitespace();
  if (b == '}') {
    ++i_;
    return {};
  }
  if (b == ',') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (b >= 0) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
}

// The depth and the flag are restored before the bracket is checked, so both are unwound even when
// the check fails.
Status TextDecoder::leave_array() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  return end_seq();
}

Status TextDecoder::leave_object() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  return end_map();
}

// The reader reads on to the container's end before it places an error from
// inside it, so the place is just past what that reading consumed.
DecodeError TextDecoder::abandon_array(DecodeError e) {
  // Unwinds as leave_array does, then runs end_seq for its effect on the cursor alone; its own
  // result is dropped in favour of `e`. For [1,2] abandoned after the 1, the comma is consumed and
  // an unplaced error gets column 3.
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  (void)end_seq();
  return place(std::move(e));
}

// The object form of abandon_array. Since end_map leaves a comma unread, {"a":1,"b":2} abandoned
// after the 1 places the error at column 6, before the comma.
DecodeError TextDecoder::abandon_object(DecodeError e) {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  (void)end_map();
  return place(std::move(e));
}

// Follows the same comma rules as next_element and leaves the closing brace for leave_object. On
// true the colon is still unread, so enter_value must come before the value.
Decoded<bool> TextDecoder::next_key(std::string& key) {
  int b = parse_whitespace();
  if (b == '}') return false;
  if (b == ',' && !first_.back()) {
    ++i_;
    b = parse_whitespace();
  } else if (b >= 0) {
    if (!first_.back()) return std::unexpected(peek_error(Syntax::ExpectedObjectCommaOrEnd));
    first_.back() = false;
  } else {
    return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  }
  if (b == '"') {
    ++i_;
    auto s = parse_str(true);
    if (!s) return std::unexpected(std::move(s.error()));
    // Copies the key, because the view may point into scratch_, which a string in the value would
    // overwrite.
    key.assign(*s);
    return true;
  }
  if (b == '}') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (b < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return std::unexpected(peek_error(Syntax::KeyMustBeAString));
}

Status TextDecoder::enter_value() {
  const int b = parse_whitespace();
  if (b == ':') {
    ++i_;
    return {};
  }
  if (b >= 0) return std::unexpected(peek_error(Syntax::ExpectedColon));
  return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
}

// Builds a whole tree by recursion, using the same enter, next and leave calls an outside caller
// would. The first error ends the read, and the partly built containers are dropped.
Decoded<Value> TextDecoder::parse_value(bool keep_duplicates) {
  auto tok = next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  switch (tok->kind) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(tok->boolean);
    case Kind::Unsigned: return Value(tok->u);
    case Kind::Signed: return Value::signed_integer(tok->i);
    case Kind::Float: return Value(tok->f);
    // The token holds a view, so the text is copied into the value before anything else is read.
    case Kind::String: return Value(std::string(tok->string));
    case Kind::Array: {
      if (auto st = enter_container(); !st) return std::unexpected(std::move(st.error()));
      Array a;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto v = parse_value(keep_duplicates);
        if (!v) return std::unexpected(std::move(v.error()));
        a.push_back(std::move(*v));
      }
      if (auto st = leave_array(); !st) return std::unexpected(std::move(st.error()));
      return Value(std::move(a));
    }
    case Kind::Object: {
      if (auto st = enter_container(); !st) return std::unexpected(std::move(st.error()));
      Object o;
      // Large objects find repeated keys through an index instead of a scan.
      std::unordered_map<std::string, std::size_t> index;
      std::vector<Value*> slots;
      std::string key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto st = enter_value(); !st) return std::unexpected(std::move(st.error()));
        auto v = parse_value(keep_duplicates);
        if (!v) return std::unexpected(std::move(v.error()));
        // Repeated keys are stored as separate entries, in the order they were read.
        if (keep_duplicates) {
          o.push_back(key, std::move(*v));
        } else if (o.size() < 16 && index.empty()) {
          o.insert_or_assign(key, std::move(*v));
        } else {
          // Built once, when a key arrives with 16 entries already stored, and kept up to date
          // from then on. It maps each key to its position, which stays valid because entries are
          // added at the end and none is removed.
          if (index.empty()) {
            std::size_t k = 0;
            for (const auto& e : o) index.emplace(e.first, k++);
          }
          // `o.size()` is the position a new key is about to take, so one lookup both finds a
          // repeat and records a new key. If the key was already at position 3, the value there is
          // replaced and the entry keeps its place.
          auto [it, fresh] = index.emplace(key, o.size());
          if (fresh) o.push_back(key, std::move(*v));
          else (o.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(*v);
        }
      }
      if (auto st = leave_object(); !st) return std::unexpected(std::move(st.error()));
      return Value(std::move(o));
    }
  }
  return Value();
}

Decoded<Value> TextDecoder::read_value(bool keep_duplicates) { return parse_value(keep_duplicates); }

// Skipping a value: no depth limit, and its own wording for a few
// faults (a trailing comma inside a skipped value reads as "expected value").
Status TextDecoder::ignore_value() {
  // Holds the opening brackets of the outer containers, while `enclosing` holds the innermost one,
  // or 0 outside any. Keeping them here instead of recursing is what lets nesting go as deep as
  // memory allows. For [{"a":1},2], reading the 1 finds `[` on the stack and `{` in `enclosing`.
  std::string stack;
  int enclosing = 0;
  // Checks the same number grammar as parse_number without working out a value, so 1e999 can be
  // skipped though reading it is out of range. The cursor is on the first digit, after any minus
  // sign.
  auto ignore_number = [&]() -> Status {
    const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0;
    if (i_ < s_.size()) ++i_;
    if (c == '0') {
      if (is_digit(peek_byte())) return std::unexpected(peek_error(Syntax::InvalidNumber));
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek_byte())) ++i_;
    } else {
      return std::unexpected(error(Syntax::InvalidNumber));
    }
    int b = peek_byte();
    if (b == '.') {
      ++i_;
      bool digits = false;
      while (is_digit(peek_byte())) {
        ++i_;
        digits = true;
      }
      // Covers the end of the text too: a skipped "1." is an invalid number, where
      // parse_decimal_tail reports the end.
      if (!digits) return std::unexpected(peek_error(Syntax::InvalidNumber));
      b = peek_byte();
    }
    if (b == 'e' || b == 'E') {
      ++i_;
      if (peek_byte() == '+' || peek_byte() == '-') ++i_;
      const int d = peek_byte();
      // Steps over the byte before judging it, so the error falls on that byte. At the end of the
      // text there is nothing to step over.
      if (d >= 0) ++i_;
      if (!is_digit(d)) return std::unexpected(error(Syntax::InvalidNumber));
      while (is_digit(peek_byte())) ++i_;
    }
    return {};
  };
  for (;;) {
    const int b = parse_whitespace();
    if (b < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    // Stays 0 after a scalar and becomes the bracket when a container has just been opened; the
    // choice of `accept_comma` below rests on this difference.
    int frame = 0;
    switch (b) {
      case 'n':
        ++i_;
        if (auto st = parse_ident("ull"); !st) return st;
        break;
      case 't':
        ++i_;
        if (auto st = parse_ident("rue"); !st) return st;
        break;
      case 'f':
        ++i_;
        if (auto st = parse_ident("alse"); !st) return st;
        break;
      case '-':
        ++i_;
        if (auto st = ignore_number(); !st) return st;
        break;
      case '"': {
        ++i_;
        auto s = parse_str(false);
        if (!s) return std::unexpected(std::move(s.error()));
        break;
      }
      case '[':
      case '{':
        // The container that was innermost becomes an outer one and goes on the stack before the
        // new bracket takes its place.
        if (enclosing) stack += static_cast<char>(enclosing);
        enclosing = 0;
        ++i_;
        frame = b;
        break;
      default:
        if (is_digit(b)) {
          if (auto st = ignore_number(); !st) return st;
          break;
        }
        return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket no value has been read, so a comma cannot be a separator.
      // After a finished value it can, and then anything but a comma or the matching close is an
      // error.
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    // Handles what follows a value. It repeats because closing a container finishes a value in the
    // one around it, so a run such as "]]}" is consumed here before another value is looked for.
    for (;;) {
      const int c = parse_whitespace();
      if (c == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++i_;
        // With no outer container left, the value being skipped is complete and the cursor is just
        // past its last bracket.
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c >= 0) {
        if (accept_comma)
          return std::unexpected(
              peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd));
        // Something other than a close right after the opening bracket is the first element or
        // key; it is left unread for the code that follows.
        break;
      }
      return std::unexpected(peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject));
    }
    // Consumes the key and its colon here, so the outer loop starts on a value in objects as well
    // as in arrays. After a trailing comma, as in {"a":1,}, the brace is met here and reported as
    // a key that is not a string.
    if (frame == '{') {
      const int c = parse_whitespace();
      if (c == '"') ++i_;
      else if (c >= 0) return std::unexpected(peek_error(Syntax::KeyMustBeAString));
      else return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
      auto s = parse_str(false);
      if (!s) return std::unexpected(std::move(s.error()));
      const int d = parse_whitespace();
      if (d == ':') ++i_;
      else if (d >= 0) return std::unexpected(peek_error(Syntax::ExpectedColon));
      else return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
    }
    if (enclosing) stack += static_cast<char>(enclosing);
    enclosing = frame;
  }
}

Status TextDecoder::skip() { return ignore_value(); }

// Accepts two shapes. A plain string "A" fills `variant` and returns false with nothing left open.
// An object {"A": ...} returns true with the object open and the colon unread; the caller then
// needs enter_value, the content and leave_enum.
Decoded<bool> TextDecoder::enter_enum(std::string& variant) {
  const int b = parse_whitespace();
  if (b < 0) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (b == '"') {
    ++i_;
    auto s = parse_str(true);
    if (!s) return std::unexpected(std::move(s.error()));
    variant.assign(*s);
    return false;
  }
  if (b != '{') return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
  if (auto st = enter_container(); !st) return std::unexpected(std::move(st.error()));
  // Reads the name as a token and not through next_key, so "{}" reports "expected value" and a
  // non-string name is a type error.
  auto tok = next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind != Kind::String) return fail_type(*tok, "variant identifier");
  variant.assign(tok->string);
  return true;
}

// Expects the closing brace straight after the content, so a second entry fails at its comma. Its
// errors are placed at the cursor and not one byte further as in end_map.
Status TextDecoder::leave_enum() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  const int b = parse_whitespace();
  if (b == '}') {
    ++i_;
    return {};
  }
  if (b >= 0) return std::unexpected(error(Syntax::ExpectedSomeValue));
  return std::unexpected(error(Syntax::EofWhileParsingObject));
}

// Call it once the outermost value is read. It catches what the value parsers leave behind, such
// as the 2 in "1 2" or the x in "nullx".
Status TextDecoder::finish() {
  if (parse_whitespace() >= 0) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return {};
}

}  // namespace base::json::detail
