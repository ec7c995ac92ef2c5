#include "platform/url.hpp"

#include <unicode/idna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "base/text.hpp"

namespace platform {
namespace {

constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kCannotBeABaseBase = "relative URL with a cannot-be-a-base base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kIdnaError = "invalid international domain name";

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
bool is_tab_or_newline(int c) { return c == '\t' || c == '\n' || c == '\r'; }

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return true;
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (in_set(b, set)) {
    append_escaped(out, b);
  } else {
    out += static_cast<char>(b);
  }
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host(int c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(int c) {
  return is_forbidden_host(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// --- IPv4 ---------------------------------------------------------------

// Values beyond 32 bits saturate: they fail every range check anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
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
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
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

// --- paths --------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// A serialised list path ("/a/b") back into its segments.
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (std::string_view s : split(std::string_view(path).substr(1), '/')) segments.emplace_back(s);
  return segments;
}

}  // namespace

// The basic URL parser's state machine, without state override: one input
// byte per step; bytes of non-ASCII characters are escaped one by one, which
// gives the same text as escaping their UTF-8 form.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    for (std::size_t i = begin; i < end; ++i) {
      if (!is_tab_or_newline(input[i])) in_ += input[i];
    }
  }

  base::Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i])
                                                                  : kEof;
  }
  std::string_view from(std::ptrdiff_t i) const {
    return i < static_cast<std::ptrdiff_t>(in_.size()) ? std::string_view(in_).substr(i)
                                                       : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool is_file() const { return url_.scheme_ == "file"; }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void shorten_path() {
    if (is_file() && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }
  void start_query(State& state) {
    url_.query_ = "";
    state = State::Query;
  }
  void start_fragment(State& state) {
    url_.fragment_ = "";
    state = State::Fragment;
  }

  std::string in_;
  const Url* base_;
  Url url_;
  std::vector<std::string> path_;
};

base::Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(in_.size());

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool end_of_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (is_file()) {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return base::fail(kRelativeWithoutBase);
        if (base_->opaque_path_ && c != '#') return base::fail(kCannotBeABaseBase);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          start_fragment(state);
        } else {
          state = base_->scheme_ == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          path_ = path_segments(base_->path_);
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query(state);
          } else if (c == '#') {
            start_fragment(state);
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (end_of_authority) {
          if (at_sign_seen && buffer.empty()) return base::fail(kEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return base::fail(kEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return base::fail(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (end_of_authority) {
          --p;
          if (special() && buffer.empty()) return base::fail(kEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return base::fail(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (end_of_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return base::fail(kInvalidPort);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return base::fail(kInvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          path_ = path_segments(base_->path_);
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query(state);
          } else if (c == '#') {
            start_fragment(state);
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from(p))) {
              shorten_path();
            } else {
              path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from(p))) {
              auto base_path = path_segments(base_->path_);
              if (!base_path.empty() && is_normalized_windows_drive_letter(base_path[0])) {
                path_.push_back(base_path[0]);
              }
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment; the
            // path state goes on with the buffer as it is.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return base::fail(host.error());
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query(state);
        } else if (c == '#') {
          start_fragment(state);
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path_.emplace_back();
          } else {
            if (is_file() && path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') start_query(state);
          if (c == '#') start_fragment(state);
        } else {
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          start_query(state);
        } else if (c == '#') {
          start_fragment(state);
        } else if (c != kEof) {
          append_encoded(url_.path_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          start_fragment(state);
        } else if (c != kEof) {
          append_encoded(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (p >= size) break;
  }

  if (!url_.opaque_path_) {
    url_.path_.clear();
    for (const std::string& segment : path_) {
      url_.path_ += '/';
      url_.path_ += segment;
    }
  }
  url_.serialize();
  return std::move(url_);
}

// --- Url ----------------------------------------------------------------

base::Result<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(input, base).run();
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += *host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without it "//x" would read back as a host.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::optional<std::string_view> Url::host() const {
  if (!host_ || host_->empty()) return std::nullopt;
  return std::string_view(*host_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

Origin Url::origin() const {
  Origin origin;
  if (is_special() && scheme_ != "file") {
    origin.opaque = false;
    origin.scheme = scheme_;
    origin.host = host_.value_or("");
    origin.port = *port_or_known_default();
  }
  return origin;
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    query_.emplace();
    const EncodeSet set = is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    for (char c : *query) {
      if (!is_tab_or_newline(c)) append_encoded(*query_, static_cast<unsigned char>(c), set);
    }
  }
  serialize();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) {
    query_.emplace();
  } else if (!query_->empty()) {
    *query_ += '&';
  }
  *query_ += form_urlencode(name);
  *query_ += '=';
  *query_ += form_urlencode(value);
  serialize();
}

bool Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) return false;
  const std::string encoded = percent_encode_path_segment(segment);
  if (encoded == "." || encoded == "..") return true;
  if (!path_.ends_with('/')) path_ += '/';
  path_ += encoded;
  serialize();
  return true;
}

bool Origin::same_origin(const Origin& other) const {
  return !opaque && !other.opaque && scheme == other.scheme && host == other.host &&
         port == other.port;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (default_port(scheme) != port) out += ":" + std::to_string(port);
  return out;
}

// --- encodings ----------------------------------------------------------

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : kEof;
    const int c2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : kEof;
    if (text[i] == '%' && is_hex(c1) && is_hex(c2)) {
      out += static_cast<char>(hex_value(c1) * 16 + hex_value(c2));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_encode_path_segment(std::string_view segment) {
  std::string out;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_tab_or_newline(c)) continue;
    if (in_set(c, EncodeSet::Path) || c == '/' || c == '%' || c == '\\') {
      append_escaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query) {
  auto decode = [](std::string_view text) {
    std::string plus_as_space(text);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return base::text::from_utf8_lossy(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), "");
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace platform
