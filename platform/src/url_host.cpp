/*
 * Turns the host text of a URL into its normalised form or an error. parse_host() chooses the
 * route: brackets mean IPv6, an opaque host is checked and escaped, and anything else is
 * percent-decoded, passed through domain_to_ascii() and checked for forbidden bytes. After that
 * ends_in_a_number() decides whether the name is an IPv4 address, so digits that appear through
 * decoding or IDNA mapping count too. Addresses are parsed to numbers and written back, which
 * gives equal addresses the same text.
 */
#include <unicode/idna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/text.hpp"
#include "url_internal.hpp"

namespace platform::url_internal {
namespace {

constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kIdnaError = "invalid international domain name";

bool is_forbidden_host(int c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is forbidden here but not in an opaque host: a domain has been decoded by now, so a '%' left
// over is no escape.
bool is_forbidden_domain(int c) {
  return is_forbidden_host(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// --- IPv4 ---------------------------------------------------------------

// Values beyond 32 bits saturate: they fail every range check anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // A bare "0x" leaves no digits and counts as 0.
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap of 2^33 lies above the 2^32 limit of parse_ipv4(), and times 16 it still fits in 64
    // bits, so long digit strings can't wrap round to a small value.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone decide, even if they aren't a valid number: "a.08" fails as octal but still
  // counts, so parse_host() reports a bad IPv4 address instead of accepting a domain.
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave: with two numbers the limit is 2^24. "127.1"
  // becomes 127 << 24 plus 1, that is 127.0.0.1. numbers can't be empty, as split() yields at
  // least one part.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// --- IPv6 ---------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 address{};
  // piece is the next slot to fill; compress is the slot after "::", or -1 while none was seen.
  // The "::" takes a slot itself, so it stands for at least one zero piece.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are the first decimal part, so go back and read them again.
      // The IPv4 tail fills two pieces, hence piece may be at most 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4_piece == -1) {
            v4_piece = number;
          } else if (v4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4_piece = v4_piece * 10 + number;
          }
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: "1.2" gives 1 * 0x100 + 2 = 0x102, and piece moves on
        // after the second and fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' must have something after it: "1:" fails, while in "1::" the second ':' is
      // left for the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. "1::2" has 1 in slot 0, 2 in slot 2,
    // compress 2 and piece 3: one swap puts 2 in slot 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written a ':', so one more completes "::" unless the run
      // starts the address.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
    for (unsigned v = address[i]; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out += digits;
    if (i != 7) out += ':';
  }
  return out;
}

// --- domains ------------------------------------------------------------

const icu::IDNA* uts46() {
  // Built on first use and kept for the process; the initialisation of a local static is
  // thread-safe. A failed creation is kept too, as nullptr, and domain_to_ascii() then fails for
  // names that need ICU.
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
            UIDNA_NONTRANSITIONAL_TO_UNICODE,
        status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return idna.get();
}

base::Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode_label = false;
  for (std::string_view label : split(domain, '.')) {
    punycode_label = punycode_label || (label.size() >= 4 && lower(label[0]) == 'x' &&
                                        lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
  }
  // Plain ASCII just needs lowercasing. A label that starts with "xn--" goes to ICU even so,
  // because its punycode has to be checked.
  if (ascii && !punycode_label) {
    std::string out;
    for (char c : domain) out += lower(static_cast<unsigned char>(c));
    return out;
  }
  const icu::IDNA* idna = uts46();
  if (!idna) return base::fail(kIdnaError);
  UErrorCode status = U_ZERO_ERROR;
  icu::IDNAInfo info;
  icu::UnicodeString result;
  idna->nameToASCII(icu::UnicodeString::fromUTF8(domain), result, info, status);
  // Hyphen placement and DNS lengths are not checked for URLs.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0) return base::fail(kIdnaError);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

base::Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return base::fail(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return base::fail(kInvalidIpv6);
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (opaque) {
    for (char c : input) {
      if (is_forbidden_host(static_cast<unsigned char>(c))) return base::fail(kInvalidDomainCharacter);
    }
    return percent_encode(input, EncodeSet::C0Control);
  }
  auto ascii = domain_to_ascii(base::text::from_utf8_lossy(percent_decode(input)));
  if (!ascii) return ascii;
  // A name can become empty through mapping, even though the parser has ruled out empty input.
  if (ascii->empty()) return base::fail(kEmptyHost);
  for (char c : *ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return base::fail(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return base::fail(kInvalidIpv4);
    return serialize_ipv4(*address);
  }
  return ascii;
}
}  // namespace platform::url_internal
