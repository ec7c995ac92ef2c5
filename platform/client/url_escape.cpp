/*
 * Percent-encodes text for a chosen part of a URL: percent_encode sends each byte through
 * append_encoded, which asks in_set whether to escape or copy it.
 */
#include "url_internal.hpp"

// The URL encoders' escaping, apart from the rest of the URL code: the `kelo`
// client escapes command names with it and links nothing of the parser.
namespace platform {
namespace url_internal {

// Path and SpecialQuery extend Query, Userinfo extends Path and Component extends Userinfo, so a
// character added to Query reaches them all; Fragment stands apart.
bool in_set(unsigned char c, EncodeSet set) {
  // Bytes above 0x7E are escaped in every set, so UTF-8 goes byte by byte: é becomes %C3%A9.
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
      // The range '$' to '&' includes '%', which no other set escapes: "%20" becomes "%2520" here
      // but stays unchanged under Path.
      return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return true;
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High four bits first: '/' is 0x2F, giving "%2F".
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

}  // namespace url_internal

using namespace url_internal;

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  // A lower bound, since an escaped byte takes three characters.
  out.reserve(text.size());
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

}  // namespace platform
