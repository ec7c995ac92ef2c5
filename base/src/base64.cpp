/*
 * Converts bytes to and from base64 text in the standard and URL-safe alphabets. Encoding packs
 * three bytes into 24 bits and looks up four symbols; decoding reverses this through 256-entry
 * tables built at compile time from the same alphabets. The public functions at the end only pick
 * alphabet, padding rule and decoder. Strict decoding accepts one spelling per byte string, while
 * the other decoder ignores bits left over at the end. Failures come back as a Result whose text
 * gives a zero-based offset for a bad symbol.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace base {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a real entry, since symbol values stop at 63.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise become a huge
    // index.
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(const std::uint8_t* data, std::size_t n, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact size with padding: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = n - i;
  if (rest > 0) {
    // One leftover byte yields two symbols and two pads, two bytes yield three symbols and one
    // pad; the missing low bits are zero, as decode_strict demands.
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - rest, kPad);
  }
  return out;
}

Error invalid_symbol(std::size_t offset, char byte) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(byte), offset));
}

enum class Padding { Required, Forbidden };

Result<std::string> decode_strict(std::string_view in, const Table& table, Padding padding) {
  std::string out;
  // Must come before the body computation, where 0 - 4 would wrap around.
  if (in.empty()) return out;
  out.reserve(in.size() / 4 * 3 + 3);

  // The last group (one to four bytes) is the only place where "=" may stand.
  const std::size_t rem = in.size() % 4;
  // A full final group is held back too, because it may contain padding: 8 bytes give a body of 4.
  // Inside the body "=" fails as an invalid symbol.
  const std::size_t body = in.size() - (rem == 0 ? 4 : rem);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = table[static_cast<unsigned char>(in[i + k])];
      if (m == kInvalid) return invalid_symbol(i + k, in[i + k]);
      v = v << 6 | m;
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }

  std::uint8_t morsels[4] = {};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const char b = in[body + k];
    if (b == kPad) {
      // Padding can only follow two or three symbols of the group.
      if (k < 2) return invalid_symbol(body + k, b);
      if (pads == 0) first_pad = body + k;
      ++pads;
      continue;
    }
    // A symbol after padding blames the first "=", so "QQ=Q" reports offset 2.
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    std::uint8_t m = table[static_cast<unsigned char>(b)];
    if (m == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[count++] = m;
  }
  // A lone symbol holds six bits, too few for a byte.
  if (count < 2) return fail(fmt::format("Invalid input length: {}", body + count));
  if (padding == Padding::Required && (pads + count) % 4 != 0) return fail("Invalid padding");
  if (padding == Padding::Forbidden && pads > 0) return fail("Invalid padding");

  std::uint32_t v = std::uint32_t{morsels[0]} << 18 | std::uint32_t{morsels[1]} << 12 |
                    std::uint32_t{morsels[2]} << 6 | morsels[3];
  const std::size_t bytes = count * 6 / 8;
  // Bits below the last whole byte carry no data and must be zero.
  const std::uint32_t unused = (std::uint32_t{1} << (24 - bytes * 8)) - 1;
  if ((v & unused) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(last_symbol),
                            body + count - 1));
  }
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>(v >> (16 - 8 * k));
  return out;
}

// Keeps a running bit buffer instead of groups, so "QR" gives "A" and its last four bits vanish,
// and a lone "Q" gives an empty string. "=" is not in the table and fails.
Result<std::string> decode_dropping_leftover(std::string_view in, const Table& table) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint8_t m = table[static_cast<unsigned char>(in[i])];
    if (m == kInvalid) return invalid_symbol(i, in[i]);
    // At most six bits are pending before each symbol, so twelve bits suffice and spent ones fall
    // away.
    acc = (acc << 6 | m) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
    }
  }
  return out;
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes_of(bytes), bytes.size(), kStandard, true); }
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStandard, true);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes_of(bytes), bytes.size(), kUrlSafe, false);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kUrlSafe, false);
}

Result<std::string> base64_decode(std::string_view text) {
  return decode_strict(text, kStandardTable, Padding::Required);
}

Result<std::string> base64url_decode(std::string_view text, Base64Tail tail) {
  if (tail == Base64Tail::DropLeftover) return decode_dropping_leftover(text, kUrlSafeTable);
  return decode_strict(text, kUrlSafeTable, Padding::Forbidden);
}

}  // namespace base
