/*
 * Creates, parses, prints and hashes 16-byte UUIDs. `Uuid::parse` picks a form by length alone and
 * lets `parse_simple` or `parse_hyphenated` fill the bytes; only when that fails does
 * `describe_failure` scan the text a second time to word the error. It therefore relies on being
 * given text that has already been refused.
 */
#include "base/uuid.hpp"

#include <fmt/format.h>

#include <cstring>

namespace base {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Offsets of the five groups in the hyphenated form.
constexpr std::size_t kGroupStart[5] = {0, 9, 14, 19, 24};
constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs at least 32 characters in `s`; both callers make sure of that. On failure `out` may be
// partly written.
bool parse_simple(std::string_view s, std::array<std::uint8_t, 16>& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]);
    int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.size() != 36) return false;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (s[i] != '-') return false;
    } else {
      // With the four hyphens removed, exactly 32 characters remain. A hyphen in a wrong place
      // lands here too and is refused by `hex_value`.
      digits += s[i];
    }
  }
  return parse_simple(digits, out);
}

// Length in bytes of the UTF-8 sequence starting at s[i], 0 if ill-formed.
std::size_t utf8_len_at(std::string_view s, std::size_t i);

// Explains why `text` is no UUID, in the wording of the common UUID parser.
std::string describe_failure(std::string_view text) {
  std::size_t offset = 0;
  bool simple = true;
  std::string_view body = text;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    // `offset` counts the stripped prefix, so that reported positions refer to the whole text; the
    // added 1 makes them start from one.
    offset = 1;
    simple = false;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }

  std::size_t hyphens = 0;
  std::size_t bounds[4] = {};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_len_at(body, i);
      if (n == 0) return "non-UTF8 input";
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          body.substr(i, n), i + offset + 1);
    }
    if (c == '-') {
      // Only four positions fit, but counting goes on so the group total in the message is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(c), i + offset + 1);
    }
    ++i;
  }

  // Braces or the URN prefix rule out the simple message: 32 digits inside braces have no hyphens
  // and are reported as 1 group instead of 5.
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       text.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  for (std::size_t g = 0; g < 4; ++g) {
    // Group g must end just before the next one starts. Groups are checked in order, so the
    // earlier hyphens are known to be in place and the subtraction below cannot go negative: a
    // first hyphen at 7 reports group 0 with 7 digits.
    if (bounds[g] != kGroupStart[g + 1] - 1) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g,
                         kGroupLen[g], bounds[g] - kGroupStart[g]);
    }
  }
  // All four hyphens are in place here, so the body has at least 24 bytes and only the last group
  // can be at fault.
  return fmt::format("invalid group length in group 4: expected 12, found {}",
                     body.size() - kGroupStart[4]);
}

std::size_t utf8_len_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

Uuid Uuid::new_v4(Random& random) {
  std::array<std::uint8_t, 16> b;
  random.fill(b);
  // The high four bits of byte 6 hold version 4 and the top two bits of byte 8 hold the variant
  // 10, so FF becomes 4F and BF; the other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::array<std::uint8_t, 16> b{};
  bool ok = false;
  if (text.size() == 32) {
    ok = parse_simple(text, b);
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, b);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // 38 characters less the two braces leave the 36 of the hyphenated form.
    ok = parse_hyphenated(text.substr(1, 36), b);
  } else if (text.size() == 45 && text.starts_with(kUrnPrefix)) {
    ok = parse_hyphenated(text.substr(kUrnPrefix.size()), b);
  }
  if (ok) return Uuid(b);
  return fail(describe_failure(text));
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits per byte put the hyphens after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes_[i] >> 4];
    s += kHex[bytes_[i] & 0x0F];
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace base

std::size_t std::hash<base::Uuid>::operator()(const base::Uuid& u) const noexcept {
  std::uint64_t hi, lo;
  // memcpy avoids any alignment demand on the byte array. The halves are read in native byte
  // order, so hashes differ between machines of different endianness.
  std::memcpy(&hi, u.bytes().data(), 8);
  std::memcpy(&lo, u.bytes().data() + 8, 8);
  // Without the multiplication, a UUID with two equal halves would hash to 0.
  return static_cast<std::size_t>(hi ^ (lo * 0x9e3779b97f4a7c15ULL));
}
