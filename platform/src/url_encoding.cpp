/*
 * Splits text at a separator and converts bytes to and from percent-escapes and form encoding.
 * Path segments and form fields follow different rules: a space in a form field becomes '+', and
 * form_urlencoded_parse() undoes that before it decodes the escapes.
 */
#include <cstddef>

#include "base/text.hpp"
#include "url_internal.hpp"

namespace platform {
namespace url_internal {

// Gives one part more than there are separators, so empty text yields one empty part and back() on
// the result is valid. The parts are views into text, which must outlive them.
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

}  // namespace url_internal

using namespace url_internal;

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Near the end kEof stands in for missing digits, so "%4" is copied as it is.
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
    // An unescaped '/' would start another segment, and an unescaped '%' could turn plain text
    // such as "%41" into 'A' when decoded.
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
    // Plus signs are replaced first, so a '+' that came in as "%2B" survives.
    std::string plus_as_space(text);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return base::text::from_utf8_lossy(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty()) continue;
    // Split at the first '=': "a=b=c" is the pair a and "b=c".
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
