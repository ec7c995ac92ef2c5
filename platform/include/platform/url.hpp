#pragma once
// URLs as browsers parse and serialise them (the WHATWG URL rules): every
// address the program compares or passes on goes through `Url` first, so two
// spellings of one address compare equal and hosts, ports and paths come out
// in one canonical form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform {

// (scheme, host, port) of a special non-file URL; every other URL has an
// opaque origin, which equals no origin, not even itself.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the effective port: the scheme's default when none is written

  bool same_origin(const Origin& other) const;
  // "https://host[:port]" with the default port left out, or "null".
  std::string serialize() const;
};

class Url {
 public:
  // Parses `input` as an absolute URL or, with `base`, as a reference resolved
  // against it. Errors: "relative URL without a base", "empty host",
  // "invalid port number", "invalid domain character", "invalid IPv4 address",
  // "invalid IPv6 address", "invalid international domain name",
  // "relative URL with a cannot-be-a-base base".
  static base::Result<Url> parse(std::string_view input, const Url* base = nullptr);
  // `reference` resolved against this URL.
  base::Result<Url> join(std::string_view reference) const { return parse(reference, this); }

  // The serialised URL.
  const std::string& href() const { return href_; }
  // Lower case, without ":".
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a lower-case ASCII domain, dotted IPv4, "[v6]", or
  // the opaque host of a non-special scheme. Absent when the URL has no host
  // or an empty one (file:///x).
  std::optional<std::string_view> host() const;
  // Absent when none is written or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // Serialised path: percent-escapes as written, dot segments resolved.
  const std::string& path() const { return path_; }
  // Without "?" / "#"; absent and empty are different ("https://h/?" has an
  // empty query).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  Origin origin() const;

  bool is_special() const;
  // "mailto:x", "data:…": a path that is not a list of segments.
  bool has_opaque_path() const { return opaque_path_; }

  // Replaces the query; the text is percent-encoded as the parser would.
  void set_query(std::optional<std::string_view> query);
  // Appends one form-urlencoded name=value pair to the query.
  void append_query_pair(std::string_view name, std::string_view value);
  // Appends one path segment, encoded so that it stays one segment; an empty
  // last segment (a path ending in "/") is replaced rather than doubled, and
  // "." or ".." are not appended. False on an opaque path.
  bool push_path_segment(std::string_view segment);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The percent-encode sets of the URL rules, each a superset of the one before
// (query and special-query side by side).
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
};

// Escapes every byte of `text` in `set` as "%XX" (upper-case hex); bytes
// above 0x7E are in every set.
std::string percent_encode(std::string_view text, EncodeSet set);
// "%XX" with two hex digits becomes that byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

// One path segment of a special-scheme URL: tab and line breaks removed, and
// "/", "\", "%", "?", "#" escaped besides the path set, so the segment stays
// one segment and its "%" reads literally.
std::string percent_encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte is escaped.
std::string form_urlencode(std::string_view text);
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
// Split at "&" (empty pieces skipped), each piece at its first "=", "+" read
// as a space, escapes decoded, bytes read as UTF-8 (bad sequences become
// U+FFFD).
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query);

}  // namespace platform
