/*
 * Decodes, checks, classifies, re-cases, trims, splits, escapes and normalises UTF-8 text held in
 * std::string and std::string_view. Nearly all scanning goes through `decode_at`, directly or by
 * way of the `CodePoints` iterator; it reports a length of at least one byte even for bad input,
 * so the loops that add this length always advance. Case mapping and normalisation are handed to
 * ICU, whose output reaches a std::string through `StringSink`; when ICU fails, the text comes
 * back without the mapping. The ASCII helpers at the end work byte by byte and skip decoding.
 * Functions returning string_view point into the caller's storage, which must outlive the result.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace base::text {
namespace {

struct Decoded {
  char32_t value;  // U+FFFD when ill-formed
  std::size_t len;
  bool ok;
  bool truncated;  // ill-formed only because the input ended
};

// Decodes at s[i] by the well-formed byte sequences of Unicode table 3-7; an
// ill-formed part is its maximal subpart (at least one byte).
Decoded decode_at(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(), because byte 0 is read unchecked; later bytes are checked
  // in the loop.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true, false};
  std::size_t need;
  // `lo` and `hi` bound the next continuation byte. Some lead bytes narrow them for the second
  // byte: E0 and F0 to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Lone continuation bytes, C0, C1 and F5 to FF can never start a sequence, so each is an
    // ill-formed part of one byte.
    return {0xFFFD, 1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false, true};
    unsigned char t = b(k);
    // The offending byte is not counted in the length, so decoding resumes at it: E2 82 41 gives
    // an ill-formed part of length 2, then 'A'.
    if (t < lo || t > hi) return {0xFFFD, k, false, false};
    // Only the second byte has a narrowed range; from the third on, the full 80 to BF applies.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = value << 6 | (t & 0x3F);
  }
  return {value, need + 1, true, false};
}

// The code point that ends at s[end-1], decoding backwards.
std::size_t last_start(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes, the most a sequence can have.
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  Decoded d = decode_at(s, i);
  // The forward decode confirms the guess. In "a\x80" with end 2 it finds 'a' with length 1, which
  // does not reach end, so the stray last byte is returned as its own start.
  return i + d.len == end ? i : end - 1;
}

// Appends each chunk ICU delivers to a string owned by the caller, which must outlive the sink.
class StringSink final : public icu::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Append(const char* bytes, int32_t n) override { out_.append(bytes, static_cast<std::size_t>(n)); }

 private:
  std::string& out_;
};

// Passes the length explicitly, so embedded NUL bytes do not cut the text short. Nothing is
// copied.
icu::StringPiece piece(std::string_view s) {
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

// Takes the ICU getter as a function pointer, so NFC and NFKC share the repair and error handling.
std::string normalize(const icu::Normalizer2* (*instance)(UErrorCode&), std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(err);
  std::string out;
  if (U_FAILURE(err) || !n) return std::string(s);
  // ICU rejects ill-formed input; normalise the repaired text instead.
  std::string repaired;
  // `repaired` is declared outside this block because `s` is redirected to it and is still read by
  // the ICU call and the fallback return.
  if (!is_valid_utf8(s)) {
    repaired = from_utf8_lossy(s);
    s = repaired;
  }
  StringSink sink(out);
  n->normalizeUTF8(0, piece(s), sink, nullptr, err);
  // Drops whatever was written to `out` before the failure. If the input was ill-formed, `s` is by
  // now the repaired text.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace

// ---- UTF-8 ----

Result<void> check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.ok) {
      // Tells input that merely stops too early from input that is wrong: "a\xE2\x82" is
      // incomplete from index 1, while "a\xFFz" is an invalid sequence of 1 byte from index 1.
      if (d.truncated) return fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.len, i));
    }
    i += d.len;
  }
  return ok();
}

// Same walk as `check_utf8`, but without building an error message.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values beyond U+10FFFF have no UTF-8 form; replacing them keeps the appended
  // bytes well-formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte takes the bits above the low six: U+00E9 gives C0|3 = C3, then 80|29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_at(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      // One U+FFFD per ill-formed part, not per byte: E2 82 before 'A' yields one, while ED A0 80
      // yields three, as ED refuses A0 and the other two bytes stand alone.
      out += "\xEF\xBF\xBD";
    }
    i += d.len;
  }
  return out;
}

CodePoints::iterator::iterator(std::string_view s, std::size_t pos) : s_(s), pos_(pos) { decode(); }

void CodePoints::iterator::decode() {
  if (pos_ >= s_.size()) {
    // A length of zero at the end makes a further increment stay in place.
    len_ = 0;
    value_ = 0;
    return;
  }
  Decoded d = decode_at(s_, pos_);
  // Ill-formed bytes read as U+FFFD, but `len_` is their real length in the source, so offsets
  // stay true to the original text.
  value_ = d.value;
  len_ = d.len;
}

CodePoints::iterator& CodePoints::iterator::operator++() {
  pos_ += len_;
  decode();
  return *this;
}

// ---- character classes ----

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds capitals onto small letters: 'A' 0x41 becomes 0x61, while '@' becomes
  // 0x60 and '[' 0x7B, both just outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Beyond ASCII this accepts letter numbers and other numbers too, such as a Roman numeral sign or
// one half, so a true result does not promise a decimal digit.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Covers U+007F and U+0080 to U+009F as well as the characters below U+0020.
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

// ---- case ----

std::string to_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  StringSink sink(out);
  UErrorCode err = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian tailoring, whatever the
  // environment says.
  icu::CaseMap::utf8ToLower("", 0, piece(s), sink, nullptr, err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

// Returns a string because one code point can map to several: U+0130 becomes 'i' plus a combining
// dot.
std::string char_to_lowercase(char32_t c) {
  std::string one;
  append_utf8(one, c);
  return to_lowercase(one);
}

// The result may be longer than one character; U+00DF becomes "SS".
std::string char_to_uppercase(char32_t c) {
  std::string one;
  append_utf8(one, c);
  std::string out;
  StringSink sink(out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, piece(one), sink, nullptr, err);
  if (U_FAILURE(err)) return one;
  return out;
}

// ---- white space ----

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    // Ill-formed bytes stop the trimming and are kept.
    if (!d.ok || !is_whitespace(d.value)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = last_start(s, end);
    Decoded d = decode_at(s, start);
    // `last_start` may return a position that does not decode cleanly up to `end`; such bytes
    // count as text and end the trimming.
    if (!d.ok || start + d.len != end || !is_whitespace(d.value)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means that no word is open. For " ab c" a word opens at 1, is pushed as two bytes at 3,
  // and the next opens at 4.
  std::size_t word_start = std::string_view::npos;
  const CodePoints points(s);
  for (auto it = points.begin(); it != points.end(); ++it) {
    // An ill-formed part reads as U+FFFD, which is no white space.
    if (is_whitespace(*it)) {
      if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, it.offset() - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = it.offset();
    }
  }
  // A word that runs to the end of the text meets no closing white space, so it is pushed here.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

// ---- length ----

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  const auto chars = code_points(s);
  for (auto it = chars.begin(); it != chars.end(); ++it) {
    // The cut falls at the first code point beyond the limit. For "h\xC3\xA9y" and 2, the count
    // reaches 2 at offset 3, so three bytes are returned; a limit of 0 gives an empty view.
    if (count++ == max_chars) return s.substr(0, it.offset());
  }
  return s;
}

// ---- replacing ----

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t found = s.find(from, pos);
    // An empty `from` matches at every position without moving `pos`, so the loop must stop; the
    // text is then returned unchanged.
    if (found == std::string_view::npos || from.empty()) break;
    out.append(s, pos, found - pos);
    out += to;
    // Searching resumes after the match in the source, so inserted text is never searched again:
    // "aaa" with "aa" to "b" gives "ba".
    pos = found + from.size();
  }
  out.append(s, pos);
  return out;
}

// ---- diagnostics ----

namespace {

// Control characters as backslash escapes; with `quoted`, also '"' and '\\'.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  for (auto it = code_points(s).begin(); it != code_points(s).end(); ++it) {
    const char32_t c = *it;
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Copies the source bytes rather than re-encoding `c`, so ill-formed bytes pass through
          // as they were instead of becoming U+FFFD.
          out.append(s.substr(it.offset(), it.length()));
        }
    }
  }
}

}  // namespace

std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

// Backslashes stay single here, so the result cannot be reversed: a newline and a typed backslash
// plus 'n' come out alike.
std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

// ---- normalisation ----

std::string to_nfc(std::string_view s) { return normalize(&icu::Normalizer2::getNFCInstance, s); }
std::string to_nfkc(std::string_view s) { return normalize(&icu::Normalizer2::getNFKCInstance, s); }

// ---- ASCII ----

std::string to_ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around for a suffix longer than
  // `s`.
  return s.size() >= suffix.size() && eq_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace base::text
