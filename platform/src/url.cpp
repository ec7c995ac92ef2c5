/*
 * Parses URL text, optionally against a base, into the parts of a Url and keeps the normalised
 * whole in href_. Url::parse() builds a UrlParser, whose constructor cleans the input and whose
 * run() walks it with a state machine, taking missing parts from the base. Path segments gather in
 * path_ and are joined into url_.path_ at the end; an opaque path is written there directly.
 * Methods that change a Url call serialize() afterwards, since href_ is stored rather than
 * computed on demand. An Origin takes its scheme, host and port from a parsed Url.
 */
#include "platform/url.hpp"

#include <cstddef>

#include "url_internal.hpp"

namespace platform {

using namespace url_internal;

namespace {

constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kCannotBeABaseBase = "relative URL with a cannot-be-a-base base";
constexpr const char* kInvalidPort = "invalid port number";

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

// The byte after the pair matters too: "C|/x" and a bare "C:" count, but "C:x" does not, since it
// is an ordinary longer segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// A serialised list path ("/a/b") back into its segments.
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segments;
  // An empty path gives no segments while "/" gives one empty segment. run() joins them back with
  // a '/' before each, so the two stay distinct.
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

  // Positions outside the input give kEof, so a state can look ahead with at(p + 1) without a
  // bounds check.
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
  // Drops the last segment for "..", or before a relative path replaces it. A lone "C:" in a file
  // URL stays, so ".." can't climb above the drive.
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
  // The scheme, authority, host, port and path parts share this, so each empties it when done. A
  // drive letter read in FileHost is the exception: it is left for Path.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(in_.size());

  // The increment also follows a change of state, so a state that wants its successor to see the
  // same byte does --p first. p is signed because that can take it to -1.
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
            // With a base of the same scheme, "http:x" is a relative reference; without one the
            // next case reads x as the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:x": the rest is one opaque string without a
            // host or segments.
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // No scheme after all, as in "a/b". The loop's increment turns -1 into 0, so the whole
          // input is read again as a relative reference.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return base::fail(kRelativeWithoutBase);
        // An opaque path has no segments to resolve against, so just a fragment such as "#x" can
        // be applied to it. Empty input fails too, because c is then kEof.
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
        // Must come before the special() test below, which reads this scheme.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          path_ = path_segments(base_->path_);
          // Path and query are taken over first and replaced below if the input brings its own.
          // Empty input thus gives the base without its fragment.
          url_.query_ = base_->query_;
          if (c == '?') {
            start_query(state);
          } else if (c == '#') {
            start_fragment(state);
          } else if (c != kEof) {
            // A new path replaces the base's last segment and drops its query: "c" against
            // "/a/b?q" gives "/a/c".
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
          // The last '@' is the separator, so an earlier one belongs to the credentials. For
          // "a@b@c" the buffer "b" becomes "%40b" and joins what the first '@' stored.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Just the first ':' separates user name and password. The flag outlives this loop, so
            // after a further '@' the text goes on in the password.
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
              // Checked after each digit, so port is at most 655359 here and can't overflow,
              // however many digits follow.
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
          // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
          // "/a/b/.." drops b, adds "" and gives "/a/". When a slash follows, the next segment
          // takes that place, so nothing is added.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path_.emplace_back();
          } else {
            // Just the first segment of a file path can be a drive; "C|" becomes "C:", the form
            // shorten_path() recognises.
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
    // A state that stepped back at the end leaves p at size - 1, so the loop runs again and the
    // next state sees kEof too. Stopping on c == kEof would skip that state's work.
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

// Builds href_ anew from the parts; without this call after a change to a part, the text goes
// stale.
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
    // Each special scheme other than file has a default port, so there is a value here. A scheme
    // added to is_special_scheme() needs one too, or this dereferences nullopt.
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

// Leaves the existing query as it is: "a=1" with the pair b, "x y" becomes "a=1&b=x+y".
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
  // The next parse would resolve such a segment away, so it is left out and the call still
  // succeeds. The encoded text is tested because encoding drops tabs and line breaks, which can
  // leave "..".
  if (encoded == "." || encoded == "..") return true;
  // A trailing slash means an empty last segment, which the new one fills: "/a/" and "/a" both
  // give "/a/b".
  if (!path_.ends_with('/')) path_ += '/';
  path_ += encoded;
  serialize();
  return true;
}

// An opaque origin matches nothing, not even itself.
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

}  // namespace platform
