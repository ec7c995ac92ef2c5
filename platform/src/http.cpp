#include "platform/http.hpp"
#include "platform/http_form.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/file.hpp"

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedSchemes = "http,https";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

Clock::time_point add_saturating(Clock::time_point t, Duration d) {
  if (d >= std::chrono::duration_cast<Duration>(Clock::time_point::max() - t)) return Clock::time_point::max();
  return t + d;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header field that would let its text start another field or a body.
bool valid_field(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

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

// The authorities curl itself would trust, read once: parsing the system
// bundle costs tens of milliseconds, too much to repeat for every request.
X509_STORE* system_store() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->cainfo) X509_STORE_load_file(s, info->cainfo);
    if (info->capath) X509_STORE_load_path(s, info->capath);
    X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// The system store plus the PEM certificates in `path`; a separate store
// so that the extra trust ends with the request that asked for it.
base::Result<StoreRef> store_with(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    int err = errno;
    ERR_clear_error();
    return base::fail(fmt::format("TAVILUNE_CA_BUNDLE {}: {}", path, std::strerror(err)));
  }
  StoreRef out(X509_STORE_new());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(out.store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  if (added == 0) {
    ERR_clear_error();
    return base::fail(fmt::format("TAVILUNE_CA_BUNDLE {}: no PEM certificate in the file", path));
  }
  X509_STORE* system = system_store();
  X509_STORE_lock(system);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(out.store, cert);
  }
  X509_STORE_unlock(system);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->capath) X509_STORE_load_path(out.store, info->capath);
  X509_STORE_set_flags(out.store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();  // the read that ends the loop leaves an end-of-file error queued
  return out;
}

CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// ---- Headers

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
  add(std::move(name), std::move(value));
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_) {
    if (iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// ---- Multipart forms

struct MultipartForm::Part {
  std::string name;
  std::string value;  // a text part's value
  int fd = -1;        // a file part's open file
  std::string filename;
  std::string_view type;
  std::optional<std::uint64_t> size;
  ~Part() {
    if (fd >= 0) ::close(fd);
  }
};

MultipartForm::MultipartForm() = default;
MultipartForm::~MultipartForm() = default;

void MultipartForm::add_text(std::string name, std::string value) {
  auto part = std::make_unique<Part>();
  part->name = std::move(name);
  part->value = std::move(value);
  parts_.push_back(std::move(part));
}

base::Result<void> MultipartForm::add_file(std::string name, const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(base::os_error_text(errno));
  }
  auto part = std::make_unique<Part>();
  part->fd = fd;
  part->name = std::move(name);
  part->filename = path.filename().string();
  part->type = media_type_for(part->filename);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) part->size = static_cast<std::uint64_t>(info.st_size);
  parts_.push_back(std::move(part));
  return base::ok();
}

std::string_view media_type_for(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"wav", "audio/wav"},         {"wave", "audio/wav"},         {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},          {"opus", "audio/ogg"},
      {"flac", "audio/flac"},       {"m4a", "audio/mp4"},          {"aac", "audio/aac"},
      {"weba", "audio/webm"},       {"webm", "video/webm"},        {"mp4", "video/mp4"},
      {"json", "application/json"}, {"txt", "text/plain"},         {"html", "text/html"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},        {"pdf", "application/pdf"},
  };
  constexpr std::string_view kUnknown = "application/octet-stream";
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kUnknown;
  const auto extension = file_name.substr(dot + 1);
  for (const auto& [ext, type] : kTypes) {
    if (iequals(ext, extension)) return type;
  }
  return kUnknown;
}

namespace {

// The form of the open_form_stream call running on this thread, taken by
// the open_stream it makes: Request stays as every caller knows it.
thread_local std::shared_ptr<const MultipartForm> form_for_this_call;

// Where one transfer stands in one file part; transfers of one form read
// with their own offsets, so they never disturb each other.
struct FileCursor {
  int fd = -1;
  curl_off_t at = 0;
};

std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* cursor = static_cast<FileCursor*>(user);
  for (;;) {
    ssize_t n = ::pread(cursor->fd, buffer, size * count, cursor->at);
    if (n >= 0) {
      cursor->at += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int seek_file_part(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<FileCursor*>(user)->at = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// ---- Transfer

struct Stream::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  StoreRef trust;  // the authorities this transfer verifies against
  std::string post_body;
  std::shared_ptr<const MultipartForm> form;  // kept alive while curl reads it
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<FileCursor>> cursors;
  char error[CURL_ERROR_SIZE] = {};
  Timeouts limits;
  Clock::time_point started;
  Clock::time_point head_at;
  Clock::time_point last_byte;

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
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_mime_free(mime);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
  }

  std::size_t unread() const { return pending.size() - pending_at; }

  std::size_t take(std::span<char> out) {
    std::size_t n = std::min(out.size(), unread());
    std::memcpy(out.data(), pending.data() + pending_at, n);
    pending_at += n;
    if (pending_at == pending.size()) {
      pending.clear();
      pending_at = 0;
    }
    return n;
  }

  void finish_head() {
    head_done = true;
    head_at = Clock::now();
    head.status = block_status;
    for (auto& field : block) head.headers.add(std::move(field.name), std::move(field.value));
    block.clear();
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    if (!head.headers.contains("Transfer-Encoding")) {
      if (auto length = head.headers.get("Content-Length")) head.content_length = parse_length(*length);
    }
  }

  void on_header_line(std::string_view line) {
    last_byte = Clock::now();
    if (head_done) return;  // trailers after a chunked body
    if (line.starts_with("HTTP/")) {
      block.clear();
      block_has_location = false;
      block_status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), block_status);
      }
      return;
    }
    if (trim(line).empty()) {
      if (block_status >= 100 && block_status < 200) return;  // interim answer
      // curl follows a redirect that names its target; the final head comes later.
      if (block_status >= 300 && block_status < 400 && block_has_location) {
        followed_redirect = true;
        return;
      }
      finish_head();
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !block.empty()) {
      // Obsolete line folding continues the previous field.
      block.back().value += " ";
      block.back().value += trim(line);
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(trim(line.substr(0, colon)));
    if (iequals(name, "Location")) block_has_location = true;
    block.push_back({std::move(name), std::string(trim(line.substr(colon + 1)))});
  }

  void on_body(std::string_view data) {
    last_byte = Clock::now();
    if (!head_done) finish_head();
    pending.append(data);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      finished = true;
      CURLcode code = msg->data.result;
      if (code != CURLE_OK && !failure) {
        failure = error_text(code);
        if (is_redirect_failure(code)) failure->insert(0, kRedirectFailed);
      }
      if (code == CURLE_OK && !head_done) finish_head();
    }
  }

  // Whether the address curl is about to go to after a redirect is one the
  // request accepts; sets the failure when it is not. The address is read
  // back from curl, so that it is the one really asked for.
  bool redirect_target_allowed() {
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

  // Too many redirects, or a Location that curl refused to go to; a
  // redirect target that cannot be reached is a connection failure.
  bool is_redirect_failure(CURLcode code) const {
    if (code == CURLE_TOO_MANY_REDIRECTS) return true;
    return followed_redirect && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT);
  }

  // curl's own text, with the system's reason for a failed connect, which
  // curl leaves out ("Couldn't connect to server" hides a refusal).
  std::string error_text(CURLcode code) const {
    std::string text = error[0] ? std::string(error) : curl_easy_strerror(code);
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        os_error != 0) {
      std::string reason = std::strerror(static_cast<int>(os_error));
      if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
    }
    return text;
  }

  // Drives the transfer until `ready` holds, it ends or fails, or `until`.
  // The stall clock restarts on entry: time the owner spent away counts
  // against nobody.
  template <class Ready>
  void pump(Ready ready, Clock::time_point until) {
    const auto entered = Clock::now();
    while (!failure) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = curl_multi_strerror(mc);
        return;
      }
      collect_done();
      if (finished || failure || ready()) return;

      auto now = Clock::now();
      auto next = until;
      auto check = [&](Clock::time_point deadline, auto text) {
        if (now >= deadline) {
          failure = text();
          return false;
        }
        next = std::min(next, deadline);
        return true;
      };
      if (!head_done && limits.head &&
          !check(add_saturating(started, *limits.head), [] { return std::string(kHeadTimedOut); }))
        return;
      if (head_done && limits.body && !check(add_saturating(head_at, *limits.body), [&] {
            return fmt::format("response body not complete within {} ms", limits.body->count());
          }))
        return;
      if (limits.stall && !check(add_saturating(std::max(last_byte, entered), *limits.stall), [&] {
            return fmt::format("no data received for {} ms", limits.stall->count());
          }))
        return;
      if (now >= until) return;

      auto wait = std::chrono::ceil<Duration>(next - now);
      int wait_ms = static_cast<int>(std::clamp<Duration::rep>(wait.count(), 1, 1000));
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

namespace {

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Stream::Transfer*>(user)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Stream::Transfer*>(user)->on_body(std::string_view(data, size * count));
  return size * count;
}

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

base::Result<void> check_url(const std::string& url) {
  if (url.find('\0') != std::string::npos) return base::fail("invalid URL: the text holds a NUL byte");
  CURLU* handle = curl_url();
  if (!handle) return base::fail("out of memory");
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) return base::fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  std::string name(scheme);
  curl_free(scheme);
  std::transform(name.begin(), name.end(), name.begin(), lower);
  if (name != "http" && name != "https")
    return base::fail(fmt::format("unsupported URL scheme \"{}\": only http and https are fetched", name));
  return base::ok();
}

base::Result<curl_slist*> header_list(const ClientOptions& options, const Request& request) {
  Headers fields;
  for (const auto& h : options.default_headers.fields()) {
    if (!request.headers.contains(h.name)) fields.add(h.name, h.value);
  }
  for (const auto& h : request.headers.fields()) fields.add(h.name, h.value);
  // curl would otherwise add these on its own for a POST body.
  if (!fields.contains("Expect")) fields.add("Expect", "");
  // A form's Content-Type carries curl's boundary.
  if (request.method == Method::Post && !form_for_this_call && !fields.contains("Content-Type"))
    fields.add("Content-Type", "");

  curl_slist* list = nullptr;
  for (const auto& h : fields.fields()) {
    if (!valid_field(h)) {
      curl_slist_free_all(list);
      return base::fail(fmt::format("invalid header field \"{}\"", h.name));
    }
    // "Name;" sends an empty value, "Name:" removes curl's own field.
    bool remove = h.value.empty() && (iequals(h.name, "Expect") || iequals(h.name, "Content-Type"));
    std::string line = h.value.empty() ? h.name + (remove ? ":" : ";") : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return base::fail("out of memory");
    }
    list = next;
  }
  return list;
}

// The test seams' settings; a Release build never reads them, except one
// that builds the benchmarks.
const char* test_seam(const char* name) {
#ifdef CORVASH_HTTP_TEST_SEAMS
  return std::getenv(name);
#else
  (void)name;
  return nullptr;
#endif
}

curl_slist* connect_to_list() {
  const char* env = test_seam("TAVILUNE_CONNECT_TO");
  if (!env) return nullptr;
  curl_slist* list = nullptr;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (curl_slist* next = curl_slist_append(list, std::string(item).c_str())) list = next;
  }
  return list;
}

long to_ms(Duration d) { return static_cast<long>(std::max<Duration::rep>(d.count(), 1)); }

}  // namespace

// ---- Client

base::Result<Stream> Client::open_stream(const Request& request) const {
  init_curl_once();
  if (auto ok = check_url(request.url); !ok) return base::fail(ok.error());

  auto t = std::make_unique<Stream::Transfer>();
  t->limits = request.timeouts.value_or(options_.timeouts);
  auto headers = header_list(options_, request);
  if (!headers) return base::fail(headers.error());
  t->header_list = *headers;
  t->connect_to = connect_to_list();
  if (const char* ca = test_seam("TAVILUNE_CA_BUNDLE"); ca && *ca) {
    auto store = store_with(ca);
    if (!store) return base::fail(store.error());
    t->trust = std::move(*store);
  } else {
    X509_STORE_up_ref(system_store());
    t->trust = StoreRef(system_store());
  }

  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return base::fail("cannot create an HTTP transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedSchemes);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedSchemes);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An Authorization field goes only to the origin it was meant for: a
  // redirect to another scheme, host or port drops it.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (t->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  if (request.redirect_allowed) {
    t->redirect_allowed = request.redirect_allowed;
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, before_lookup);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }
  // Verification stays on; only where the authorities come from changes.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_store);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->trust.store);
  if (t->limits.connect) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*t->limits.connect));
  if (t->limits.total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*t->limits.total));
  if (options_.user_agent && !request.headers.contains("User-Agent") &&
      !options_.default_headers.contains("User-Agent"))
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
  switch (request.method) {
    case Method::Get:
      break;
    case Method::Post:
      if (form_for_this_call) {
        t->form = std::move(form_for_this_call);
        t->mime = curl_mime_init(e);
        if (!t->mime) return base::fail("out of memory");
        for (const auto& part : t->form->parts()) {
          curl_mimepart* p = curl_mime_addpart(t->mime);
          if (!p) return base::fail("out of memory");
          curl_mime_name(p, part->name.c_str());
          if (part->fd < 0) {
            curl_mime_data(p, part->value.data(), part->value.size());
            continue;
          }
          auto& cursor = t->cursors.emplace_back(std::make_unique<FileCursor>(FileCursor{part->fd, 0}));
          const curl_off_t size = part->size ? static_cast<curl_off_t>(*part->size) : -1;
          curl_mime_data_cb(p, size, read_file_part, seek_file_part, nullptr, cursor.get());
          curl_mime_filename(p, part->filename.c_str());
          curl_mime_type(p, std::string(part->type).c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
        break;
      }
      t->post_body = request.body;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.data());
      break;
    case Method::Head:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
  }
  std::string range;
  if (request.range_start) {
    range = std::to_string(*request.range_start) + "-";
    if (request.range_end) range += std::to_string(*request.range_end);
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return base::fail("cannot start an HTTP transfer");
  t->started = t->last_byte = Clock::now();
  t->pump([&] { return t->head_done; }, Clock::time_point::max());
  if (!t->head_done) return base::fail(t->failure.value_or("the transfer ended without a response"));
  return Stream(std::move(t));
}

base::Result<Stream> open_form_stream(const Client& client, const Request& request,
                                      std::shared_ptr<const MultipartForm> form) {
  Request post = request;
  post.method = Method::Post;
  post.body.clear();
  form_for_this_call = std::move(form);
  auto stream = client.open_stream(post);
  form_for_this_call.reset();  // a call that failed before taking it
  return stream;
}

base::Result<Response> Client::send(const Request& request) const {
  auto stream = open_stream(request);
  if (!stream) return base::fail(stream.error());
  auto body = stream->read_to_end(request.max_body_size);
  if (!body) return base::fail(body.error());
  Response response = stream->head();
  response.body = std::move(*body);
  return response;
}

base::Result<Response> Client::send_streaming(const Request& request, const ChunkSink& on_chunk) const {
  auto stream = open_stream(request);
  if (!stream) return base::fail(stream.error());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto read = stream->read(buffer, Duration::max());
    if (!read) return base::fail(read.error());
    if (read->kind == Stream::Read::Kind::End) break;
    if (read->kind == Stream::Read::Kind::Data && !on_chunk(std::string_view(buffer.data(), read->size))) break;
  }
  return stream->head();
}

// ---- Stream

Stream::Stream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Response& Stream::head() const { return transfer_->head; }

base::Result<Stream::Read> Stream::read(std::span<char> buffer, Duration wait) {
  Transfer& t = *transfer_;
  if (t.unread() == 0 && !t.finished && !t.failure) {
    t.pump([&] { return t.unread() > 0; }, add_saturating(Clock::now(), wait));
  }
  // Bytes that arrived before a failure are still handed out first.
  if (t.unread() > 0) return Read{Read::Kind::Data, t.take(buffer)};
  if (t.failure) return base::fail(*t.failure);
  if (t.finished) return Read{Read::Kind::End};
  return Read{Read::Kind::Waiting};
}

base::Result<std::string> Stream::read_to_end(std::size_t max_size) {
  Transfer& t = *transfer_;
  std::string body;
  // A body of a told length is gathered without regrowing: growing would
  // hold the old and the new buffer at once.
  if (t.head.content_length && *t.head.content_length <= max_size)
    body.reserve(static_cast<std::size_t>(*t.head.content_length));
  for (;;) {
    if (t.unread() > max_size - body.size())
      return base::fail(fmt::format("response body is longer than {} bytes", max_size));
    body.append(t.pending, t.pending_at);
    t.pending.clear();
    t.pending_at = 0;
    if (t.failure) return base::fail(*t.failure);
    if (t.finished) return body;
    t.pump([&] { return t.unread() > 0; }, Clock::time_point::max());
  }
}

// ---- Reason phrases

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace platform::http
