#pragma once
// What the URL parser, its host parser and the encoders share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/url.hpp"

namespace platform::url_internal {

inline constexpr const char* kEmptyHost = "empty host";
inline constexpr int kEof = -1;

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
inline bool is_tab_or_newline(int c) { return c == '\t' || c == '\n' || c == '\r'; }

bool in_set(unsigned char c, EncodeSet set);
void append_escaped(std::string& out, unsigned char c);
void append_encoded(std::string& out, int c, EncodeSet set);
std::vector<std::string_view> split(std::string_view text, char sep);

// The serialised host (domain, dotted IPv4, "[v6]" or, with `opaque`, the
// escaped host of a non-special scheme), or the parser's error text.
base::Result<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace platform::url_internal
