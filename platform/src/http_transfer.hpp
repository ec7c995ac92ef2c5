#pragma once
// The inside of the HTTP client, shared by its parts:
//   http.cpp           the client: requests, transfers, streams, header fields
//   http_tls.cpp       the authorities TLS peers are verified against
//   http_form.cpp      multipart/form-data bodies
//   http_redirect.cpp  where a redirect may lead
//   http_seams.cpp     the test seams (connect-to, extra authorities)
#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/http_form.hpp"
#include "platform/url.hpp"

namespace platform::http::detail {

using Clock = std::chrono::steady_clock;

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

inline std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// ---- TLS (http_tls.cpp)

struct StoreRef {
  X509_STORE* store = nullptr;
  StoreRef() = default;
  explicit StoreRef(X509_STORE* owned) : store(owned) {}
  StoreRef(StoreRef&& o) noexcept : store(std::exchange(o.store, nullptr)) {}
  StoreRef& operator=(StoreRef&& o) noexcept {
    std::swap(store, o.store);
    return *this;
  }
  ~StoreRef() { X509_STORE_free(store); }
};

// The authorities curl itself would trust, read once.
X509_STORE* system_store();
// The system store plus the PEM certificates in `path`.
base::Result<StoreRef> store_with(const std::string& path);
// curl's SSL context hook: verify against the store in `store`.
CURLcode use_store(CURL*, void* ssl_ctx, void* store);

// ---- Test seams (http_seams.cpp)

// curl's connect-to list from TAVILUNE_CONNECT_TO, or null.
curl_slist* connect_to_list();
// The authorities this transfer trusts: the system's, or with
// TAVILUNE_CA_BUNDLE those plus the file's.
base::Result<StoreRef> trust_store();

// ---- Multipart forms (http_form.cpp)

// Where one transfer stands in one file part; transfers of one form read
// with their own offsets, so they never disturb each other.
struct FileCursor {
  int fd = -1;
  curl_off_t at = 0;
};

}  // namespace platform::http::detail

namespace platform::http {

struct Stream::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  detail::StoreRef trust;  // the authorities this transfer verifies against
  std::string post_body;
  std::shared_ptr<const MultipartForm> form;  // kept alive while curl reads it
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<detail::FileCursor>> cursors;
  char error[CURL_ERROR_SIZE] = {};
  Timeouts limits;
  detail::Clock::time_point started;
  detail::Clock::time_point head_at;
  detail::Clock::time_point last_byte;

  // The header block being read; an interim answer or a followed redirect
  // is dropped when the next block starts.
  int block_status = 0;
  std::vector<Header> block;
  bool block_has_location = false;
  bool followed_redirect = false;  // a redirect head was read and followed
  std::function<bool(const platform::Url&)> redirect_allowed;
  bool head_done = false;
  Response head;

  std::string pending;  // received body bytes not yet read
  std::size_t pending_at = 0;
  bool finished = false;
  std::optional<std::string> failure;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  std::size_t unread() const { return pending.size() - pending_at; }
  std::size_t take(std::span<char> out);

  void finish_head();
  void on_header_line(std::string_view line);
  void on_body(std::string_view data);
  void collect_done();

  // Whether the address curl is about to go to after a redirect is one the
  // request accepts; sets the failure when it is not (http_redirect.cpp).
  bool redirect_target_allowed();
  // Too many redirects, or a Location that curl refused to go to.
  bool is_redirect_failure(CURLcode code) const;

  std::string error_text(CURLcode code) const;

  // Drives the transfer until `ready` holds, it ends or fails, or `until`.
  template <class Ready>
  void pump(Ready ready, detail::Clock::time_point until);
};

}  // namespace platform::http

namespace platform::http::detail {

// ---- Redirects (http_redirect.cpp)

// Checks every redirect of `t` against `rule` before curl looks its host
// up, connects to it or sends to it.
void check_redirects(Stream::Transfer& t, std::function<bool(const platform::Url&)> rule);

// ---- Multipart forms (http_form.cpp)

// Whether the open_stream running on this thread sends a form.
bool call_sends_form();
// Takes the form of this call and makes it the transfer's POST body.
base::Result<void> attach_form(Stream::Transfer& t);

}  // namespace platform::http::detail
