#pragma once
// Text rules used wherever a key or a query is normalised: UTF-8 checks, the
// Unicode character classes, full lower-casing, white space and
// normalisation (ICU underneath), and ASCII-only case helpers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base::text {

// ---- UTF-8 ----

// Fails with "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
Result<void> check_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Each ill-formed part (maximal subpart) becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

// Iterates the code points of a UTF-8 text; an ill-formed part reads as one
// U+FFFD. offset() is the byte position of the current code point.
class CodePoints {
 public:
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    char32_t operator*() const { return value_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    std::size_t offset() const { return pos_; }
    // Byte length of the current code point (or ill-formed part).
    std::size_t length() const { return len_; }

   private:
    friend class CodePoints;
    iterator(std::string_view s, std::size_t pos);
    void decode();
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    char32_t value_ = 0;
  };

  explicit CodePoints(std::string_view s) : s_(s) {}
  iterator begin() const { return iterator(s_, 0); }
  iterator end() const { return iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

inline CodePoints code_points(std::string_view s) { return CodePoints(s); }

// ---- character classes (one code point) ----

// Unicode property Alphabetic.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
// Unicode property White_Space (includes NBSP and the ideographic space).
bool is_whitespace(char32_t c);
// General category Cc.
bool is_control(char32_t c);

// ---- case ----

// Full Unicode lower-casing, language-neutral: "İ" becomes "i̇", and a capital
// sigma at the end of a word becomes "ς" (elsewhere "σ"). Ill-formed UTF-8
// bytes are copied unchanged.
std::string to_lowercase(std::string_view s);
// The full lower-case mapping of one character, without context: "Σ" always
// becomes "σ".
std::string char_to_lowercase(char32_t c);
// The full upper-case mapping of one character: "ß" becomes "SS".
std::string char_to_uppercase(char32_t c);

// ---- white space ----

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view s);

// ---- length ----

// The first `max_chars` characters of `s` (all of it when shorter), cut on
// a character boundary.
std::string_view first_chars(std::string_view s, std::size_t max_chars);

// ---- replacing ----

// Every occurrence of `from` (non-empty), found left to right without
// overlap, replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// ---- diagnostics ----

// The text in double quotes for a log line: '"', '\\' and control characters
// escaped by a backslash (\n, \r, \t, \0, any other as \u{hex}); every other
// character, Cyrillic included, as it is.
std::string quoted_debug(std::string_view s);
// The same escapes for control characters alone, no quotes added: outside
// text inside a log line can then neither break the line nor forge one.
std::string escape_controls(std::string_view s);

// ---- normalisation ----
// Ill-formed UTF-8 parts become U+FFFD first.

std::string to_nfc(std::string_view s);
std::string to_nfkc(std::string_view s);

// ---- ASCII only ----

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string to_ascii_lowercase(std::string_view s);
std::string to_ascii_uppercase(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

}  // namespace base::text
