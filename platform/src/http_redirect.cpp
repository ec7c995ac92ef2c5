// Where a redirect may lead: curl follows a redirect itself, so the rule of
// the request is asked at each point where curl would go on to the target.
#include <fmt/format.h>
#include <sys/socket.h>

#include "http_transfer.hpp"

namespace platform::http {

bool is_public_https(const platform::Url& url) {
  if (!url.host() || url.scheme() != "https") return false;
  std::string_view host = *url.host();
  // The parser gives IPv6 literals in brackets and turns every host whose
  // last label is a number into dotted IPv4.
  if (host.starts_with('[')) return false;
  std::string_view name = host;
  while (name.ends_with('.')) name.remove_suffix(1);
  const std::string_view last_label = name.substr(name.rfind('.') + 1);
  if (!last_label.empty() && std::all_of(last_label.begin(), last_label.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return false;
  return !name.empty() && name != "localhost" && !name.ends_with(".localhost");
}

// The address is read back from curl, so that it is the one really asked for.
bool Stream::Transfer::redirect_target_allowed() {
  if (!followed_redirect || !redirect_allowed) return true;
  char* current = nullptr;
  std::string scheme, host, port;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current) {
    if (CURLU* handle = curl_url()) {
      if (curl_url_set(handle, CURLUPART_URL, current, 0) == CURLUE_OK) {
        auto part = [&](CURLUPart which, std::string& out) {
          char* value = nullptr;
          if (curl_url_get(handle, which, &value, 0) == CURLUE_OK && value) out = value;
          curl_free(value);
        };
        part(CURLUPART_SCHEME, scheme);
        part(CURLUPART_HOST, host);
        part(CURLUPART_PORT, port);
      }
      curl_url_cleanup(handle);
    }
  }
  if (!scheme.empty() && !host.empty()) {
    auto target = platform::Url::parse(fmt::format("{}://{}{}{}/", scheme, host, port.empty() ? "" : ":", port));
    if (target && redirect_allowed(*target)) return true;
  }
  if (!failure) failure = fmt::format("{}not allowed to go to {}://{}", kRedirectFailed, scheme, host);
  return false;
}

// A redirect target that cannot be reached is a connection failure.
bool Stream::Transfer::is_redirect_failure(CURLcode code) const {
  if (code == CURLE_TOO_MANY_REDIRECTS) return true;
  return followed_redirect && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT);
}

namespace {

// A redirect's target is checked before its name is looked up, before a
// connection to it is opened, and again before the request goes out (a
// reused connection needs neither).
int before_lookup(void*, void*, void* user) {
  return static_cast<Stream::Transfer*>(user)->redirect_target_allowed() ? 0 : 1;
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  if (!static_cast<Stream::Transfer*>(user)->redirect_target_allowed()) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int before_request(void* user, char*, char*, int, int) {
  return static_cast<Stream::Transfer*>(user)->redirect_target_allowed() ? CURL_PREREQFUNC_OK
                                                                           : CURL_PREREQFUNC_ABORT;
}

}  // namespace

namespace detail {

void check_redirects(Stream::Transfer& t, std::function<bool(const platform::Url&)> rule) {
  CURL* e = t.easy;
  t.redirect_allowed = std::move(rule);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, before_lookup);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

}  // namespace detail

}  // namespace platform::http
