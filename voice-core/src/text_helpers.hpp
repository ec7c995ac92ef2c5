#pragma once
// Small text helpers the keyword rules, the addressing rule and the memory
// share.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace voice_core {

// A text lower-cased character by character, with the way back to the
// original's byte offsets, so that a match found in the lower-case form can
// cut the text as the listener's letter case has it.
// With `max_chars`, only that many characters are lowered and `whole` tells
// whether that was all of them.
struct LoweredText {
  explicit LoweredText(std::string_view original, std::size_t max_chars = std::string_view::npos) {
    const base::text::CodePoints points(original);
    std::size_t n = 0;
    auto it = points.begin();
    for (; it != points.end() && n < max_chars; ++it, ++n) {
      starts.push_back({text.size(), it.offset()});
      text += base::text::char_to_lowercase(*it);
    }
    whole = it == points.end();
    starts.push_back({text.size(), whole ? original.size() : it.offset()});
  }

  // The original offset of the character that begins at `lowered` in the
  // lower-case text; none when `lowered` falls inside one character's
  // lower-case form.
  std::optional<std::size_t> original_offset(std::size_t lowered) const {
    for (const auto& [low, orig] : starts) {
      if (low == lowered) return orig;
      if (low > lowered) break;
    }
    return std::nullopt;
  }

  std::string text;
  bool whole = true;
  std::vector<std::pair<std::size_t, std::size_t>> starts;
};

// Every character that is no Unicode letter or digit becomes a space.
inline std::string letters_and_digits_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : base::text::code_points(s)) {
    if (base::text::is_alphanumeric(c)) base::text::append_utf8(out, c);
    else out += ' ';
  }
  return out;
}

// The byte offset where the last code point of a non-empty `s` begins.
inline std::size_t last_code_point_start(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

template <class Pred>
std::string_view trim_start_while(std::string_view s, Pred pred) {
  while (!s.empty()) {
    const auto it = base::text::code_points(s).begin();
    if (!pred(*it)) break;
    s.remove_prefix(it.length());
  }
  return s;
}

template <class Pred>
std::string_view trim_end_while(std::string_view s, Pred pred) {
  while (!s.empty()) {
    const std::size_t start = last_code_point_start(s);
    if (!pred(*base::text::code_points(s.substr(start)).begin())) break;
    s = s.substr(0, start);
  }
  return s;
}

template <class Pred>
std::string_view trim_while(std::string_view s, Pred pred) {
  return trim_end_while(trim_start_while(s, pred), pred);
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace voice_core
