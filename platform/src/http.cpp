/*
 * Fetches http and https URLs through libcurl, with one easy handle in a multi handle of its own
 * for each request. open_stream checks the URL, sets the options and pumps until the final
 * response head is known; the Stream it returns then yields the body. During a pump, curl's
 * callbacks feed header lines and body bytes into the Transfer, and reads drain its pending
 * buffer. No thread here works in the background, so a transfer advances only while its owner is
 * inside a call that pumps. The first failure recorded ends the pumping and stays. Client::send
 * and send_streaming are loops over such a Stream.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "http_transfer.hpp"

namespace platform::http {

using detail::Clock;
using detail::iequals;
using detail::lower;
using detail::trim;

namespace {

constexpr long kMaxRedirects = 10;
// Applied to the first URL and again to redirect targets, so a server cannot lead the transfer to
// another protocol.
constexpr const char* kAllowedSchemes = "http,https";

// Lets Duration::max() stand for "no limit": send_streaming passes it, and a plain t + d would
// overflow the clock's count. Comparing d with the room left before the clock's maximum avoids
// computing that sum.
Clock::time_point add_saturating(Clock::time_point t, Duration d) {
  if (d >= std::chrono::duration_cast<Duration>(Clock::time_point::max() - t)) return Clock::time_point::max();
  return t + d;
}

// Runs before the first curl handle is made, and once even when several threads open their first
// stream together.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header field that would let its text start another field or a body.
bool valid_field(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    // Where char is signed, bytes from 0x80 up are negative and so are refused here too.
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  // The explicit length 3 makes the NUL one of the characters searched for; as a plain C string
  // the set would end before it.
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The whole trimmed text must be one decimal number. "12" gives 12; "12, 12", "-1", an empty text
// and a value beyond 64 bits give nothing, so the length counts as unknown.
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

// Removes every field of that name, in any letter case, and puts the new one at the end. add keeps
// earlier fields of the same name.
void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
  add(std::move(name), std::move(value));
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

// The first match, as a view into the stored field, so it is valid only until the fields change.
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

// ---- Transfer

Stream::Transfer::~Transfer() {
  if (multi && easy) curl_multi_remove_handle(multi, easy);
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
  curl_mime_free(mime);
  curl_slist_free_all(header_list);
  curl_slist_free_all(connect_to);
}

// Hands out bytes from pending_at on and empties the buffer once all are read. With 100 bytes
// pending and room for 64, the first call returns 64 and the second returns 36 and resets the
// buffer.
std::size_t Stream::Transfer::take(std::span<char> out) {
  std::size_t n = std::min(out.size(), unread());
  std::memcpy(out.data(), pending.data() + pending_at, n);
  pending_at += n;
  if (pending_at == pending.size()) {
    pending.clear();
    pending_at = 0;
  }
  return n;
}

// Publishes the gathered block as the response head and starts the clock of the body limit. It
// must run once for a transfer, so its callers test head_done first.
void Stream::Transfer::finish_head() {
  head_done = true;
  head_at = Clock::now();
  head.status = block_status;
  for (auto& field : block) head.headers.add(std::move(field.name), std::move(field.value));
  block.clear();
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
  // With a Transfer-Encoding the body's framing decides where it ends, so a Content-Length beside
  // it is not taken as the length.
  if (!head.headers.contains("Transfer-Encoding")) {
    if (auto length = head.headers.get("Content-Length")) head.content_length = parse_length(*length);
  }
}

// Gets one line at a time from curl. A transfer can bring several heads, for interim answers and
// redirects; each status line starts a fresh block, so only the last head's fields reach the
// caller.
void Stream::Transfer::on_header_line(std::string_view line) {
  last_byte = Clock::now();
  if (head_done) return;  // trailers after a chunked body
  if (line.starts_with("HTTP/")) {
    block.clear();
    block_has_location = false;
    block_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" has its first space at 8, and the three characters after it give
      // 404. A line without a readable code leaves the status at 0.
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), block_status);
    }
    return;
  }
  if (trim(line).empty()) {
    if (block_status >= 100 && block_status < 200) return;  // interim answer
    // curl follows a redirect that names its target; the final head comes later.
    if (block_status >= 300 && block_status < 400 && block_has_location) {
      // The head is held back. A 3xx answer without a Location, such as 304, is not followed and
      // is published below as final.
      followed_redirect = true;
      return;
    }
    finish_head();
    return;
  }
  // "X: a" followed by a line "  b" is stored as "a b". The line is not empty here, since blank
  // lines were dealt with above, so front() is valid.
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

// Body bytes prove that the head is over, so a block still held back is published before them.
void Stream::Transfer::on_body(std::string_view data) {
  last_byte = Clock::now();
  if (!head_done) finish_head();
  pending.append(data);
}

// Picks up curl's notice that the transfer has ended. finished is set for success and failure
// alike, and a failure recorded earlier is not overwritten.
void Stream::Transfer::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    finished = true;
    CURLcode code = msg->data.result;
    if (code != CURLE_OK && !failure) {
      failure = error_text(code);
      if (is_redirect_failure(code)) failure->insert(0, kRedirectFailed);
    }
    // The transfer ended well without any head being published, so the last block gathered becomes
    // the head.
    if (code == CURLE_OK && !head_done) finish_head();
  }
}

// curl's own text, with the system's reason for a failed connect, which
// curl leaves out ("Couldn't connect to server" hides a refusal).
std::string Stream::Transfer::error_text(CURLcode code) const {
  // The error buffer has the more specific text but may be empty, in which case the general text
  // for the code is used.
  std::string text = error[0] ? std::string(error) : curl_easy_strerror(code);
  long os_error = 0;
  if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
      os_error != 0) {
    std::string reason = std::strerror(static_cast<int>(os_error));
    // A refused connection gains " (Connection refused)" on a typical system, unless curl's text
    // already says so.
    if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
  }
  return text;
}

// Drives the transfer until `ready` holds, it ends or fails, or `until`.
// The stall clock restarts on entry: time the owner spent away counts
// against nobody.
template <class Ready>
void Stream::Transfer::pump(Ready ready, Clock::time_point until) {
  const auto entered = Clock::now();
  while (!failure) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      return;
    }
    collect_done();
    // Tested before the time limits, so data that has just arrived counts even when a deadline
    // passed in the meantime.
    if (finished || failure || ready()) return;

    auto now = Clock::now();
    auto next = until;
    // Records the failure when the deadline has passed; otherwise it shortens the coming wait so
    // that the loop wakes in time to notice it. The text is built only when needed.
    auto check = [&](Clock::time_point deadline, auto text) {
      if (now >= deadline) {
        failure = text();
        return false;
      }
      next = std::min(next, deadline);
      return true;
    };
    // Counted from the start of the transfer, so redirects and interim answers share this one
    // allowance.
    if (!head_done && limits.head &&
        !check(add_saturating(started, *limits.head), [] { return std::string(kHeadTimedOut); }))
      return;
    if (head_done && limits.body && !check(add_saturating(head_at, *limits.body), [&] {
          return fmt::format("response body not complete within {} ms", limits.body->count());
        }))
      return;
    // With a limit of 30 s, an owner that returns after 40 s still gets a full 30 s for new data.
    // The body limit above runs on from head_at and does include such pauses.
    if (limits.stall && !check(add_saturating(std::max(last_byte, entered), *limits.stall), [&] {
          return fmt::format("no data received for {} ms", limits.stall->count());
        }))
      return;
    // Running out of the caller's wait is not a failure: the transfer stays usable and read
    // reports Waiting.
    if (now >= until) return;

    // Rounded up, so 3.2 ms becomes 4 and the loop does not wake just short of the deadline. The
    // clamp keeps the wait at 1 ms or more, which avoids spinning, and caps it at one second,
    // which also keeps a far deadline within an int.
    auto wait = std::chrono::ceil<Duration>(next - now);
    int wait_ms = static_cast<int>(std::clamp<Duration::rep>(wait.count(), 1, 1000));
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

namespace {

// curl reads any return value other than the full size as an error and aborts the transfer. The
// data is valid only during the call and has no ending NUL.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Stream::Transfer*>(user)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Stream::Transfer*>(user)->on_body(std::string_view(data, size * count));
  return size * count;
}


base::Result<void> check_url(const std::string& url) {
  // curl takes a C string, so anything after a NUL would be dropped silently and a different URL
  // fetched.
  if (url.find('\0') != std::string::npos) return base::fail("invalid URL: the text holds a NUL byte");
  CURLU* handle = curl_url();
  if (!handle) return base::fail("out of memory");
  // Accepting unknown schemes at this point lets the check below name the scheme in its message.
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  // The scheme is a separate allocation, so it outlives the handle and is freed on its own once
  // copied.
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) return base::fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  std::string name(scheme);
  curl_free(scheme);
  std::transform(name.begin(), name.end(), name.begin(), lower);
  if (name != "http" && name != "https")
    return base::fail(fmt::format("unsupported URL scheme \"{}\": only http and https are fetched", name));
  return base::ok();
}

// Merges the fields and gives the caller ownership of the list. A field in the request replaces
// all defaults of the same name, while repeated fields within either set are kept. On failure the
// partial list is freed here.
base::Result<curl_slist*> header_list(const ClientOptions& options, const Request& request) {
  Headers fields;
  for (const auto& h : options.default_headers.fields()) {
    if (!request.headers.contains(h.name)) fields.add(h.name, h.value);
  }
  for (const auto& h : request.headers.fields()) fields.add(h.name, h.value);
  // curl would otherwise add these on its own for a POST body.
  if (!fields.contains("Expect")) fields.add("Expect", "");
  // A form's Content-Type carries curl's boundary.
  if (request.method == Method::Post && !detail::call_sends_form() && !fields.contains("Content-Type"))
    fields.add("Content-Type", "");

  curl_slist* list = nullptr;
  for (const auto& h : fields.fields()) {
    if (!valid_field(h)) {
      curl_slist_free_all(list);
      return base::fail(fmt::format("invalid header field \"{}\"", h.name));
    }
    // "Name;" sends an empty value, "Name:" removes curl's own field.
    bool remove = h.value.empty() && (iequals(h.name, "Expect") || iequals(h.name, "Content-Type"));
    // An empty Expect becomes "Expect:", which stops curl from sending its own; any other empty
    // field X becomes "X;", which sends it empty; a filled one becomes "X: value".
    std::string line = h.value.empty() ? h.name + (remove ? ":" : ";") : h.name + ": " + h.value;
    // curl copies the line. The result goes into next first, because on failure it is null and the
    // old list must still be freed.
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
long to_ms(Duration d) { return static_cast<long>(std::max<Duration::rep>(d.count(), 1)); }

}  // namespace

// ---- Client

base::Result<Stream> Client::open_stream(const Request& request) const {
  init_curl_once();
  if (auto ok = check_url(request.url); !ok) return base::fail(ok.error());

  // Owns all that the transfer needs, so each early return below cleans up. It lives on the heap
  // because curl keeps its address for the callbacks and the error buffer, and that address must
  // survive moves of the Stream.
  auto t = std::make_unique<Stream::Transfer>();
  t->limits = request.timeouts.value_or(options_.timeouts);
  auto headers = header_list(options_, request);
  if (!headers) return base::fail(headers.error());
  t->header_list = *headers;
  t->connect_to = detail::connect_to_list();
  auto trust = detail::trust_store();
  if (!trust) return base::fail(trust.error());
  t->trust = std::move(*trust);

  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return base::fail("cannot create an HTTP transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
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
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's answer to CONNECT would reach on_header_line and look like a response
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (t->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  if (request.redirect_allowed) detail::check_redirects(*t, request.redirect_allowed);
  // Verification stays on; only where the authorities come from changes.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, detail::use_store);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->trust.store);
  // to_ms raises a zero limit to 1 ms, because curl takes 0 to mean its default or no limit at
  // all.
  if (t->limits.connect) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*t->limits.connect));
  if (t->limits.total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*t->limits.total));
  // A User-Agent field given in the request or the defaults takes precedence over this option.
  if (options_.user_agent && !request.headers.contains("User-Agent") &&
      !options_.default_headers.contains("User-Agent"))
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
  switch (request.method) {
    case Method::Get:
      break;
    case Method::Post:
      if (detail::call_sends_form()) {
        if (auto attached = detail::attach_form(*t); !attached) return base::fail(attached.error());
        break;
      }
      // curl does not copy POSTFIELDS, so the body is kept in the Transfer, which outlives the
      // request. The size is given explicitly because the body may hold NUL bytes.
      t->post_body = request.body;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.data());
      break;
    case Method::Head:
      // Tells curl that no body follows the head, whatever Content-Length says; otherwise it would
      // wait for one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
  }
  std::string range;
  if (request.range_start) {
    // A start of 100 with an end of 199 gives "100-199", both ends included; without an end it is
    // "100-", the rest of the resource. An end without a start is ignored. curl copies the text,
    // so a local string is enough.
    range = std::to_string(*request.range_start) + "-";
    if (request.range_end) range += std::to_string(*request.range_end);
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return base::fail("cannot start an HTTP transfer");
  // The limits kept by pump count from here, so this must be set before the first pump.
  t->started = t->last_byte = Clock::now();
  t->pump([&] { return t->head_done; }, Clock::time_point::max());
  // Only a missing head is an error here. If the transfer failed after its head was complete, the
  // stream is still returned and read reports the failure after the bytes that did arrive.
  if (!t->head_done) return base::fail(t->failure.value_or("the transfer ended without a response"));
  return Stream(std::move(t));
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

// Passes on chunks of at most 64 KiB. When on_chunk returns false, the loop ends, the result is
// still the head, and destroying the stream drops the rest of the transfer.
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
  // Pumps only when nothing is buffered, so waiting bytes are returned without touching the
  // network.
  if (t.unread() == 0 && !t.finished && !t.failure) {
    t.pump([&] { return t.unread() > 0; }, add_saturating(Clock::now(), wait));
  }
  // Bytes that arrived before a failure are still handed out first.
  if (t.unread() > 0) return Read{Read::Kind::Data, t.take(buffer)};
  // The failure stays recorded, so further reads return it again.
  if (t.failure) return base::fail(*t.failure);
  if (t.finished) return Read{Read::Kind::End};
  return Read{Read::Kind::Waiting};
}

// All or nothing: unlike read, a failure discards the bytes gathered so far. The loop starts with
// what arrived along with the head, before it pumps for more.
base::Result<std::string> Stream::read_to_end(std::size_t max_size) {
  Transfer& t = *transfer_;
  std::string body;
  // A body of a told length is gathered without regrowing: growing would
  // hold the old and the new buffer at once.
  if (t.head.content_length && *t.head.content_length <= max_size)
    body.reserve(static_cast<std::size_t>(*t.head.content_length));
  for (;;) {
    // body never grows past max_size, so the subtraction cannot wrap, while adding the two sizes
    // could. With a limit of 10 and 8 bytes held, 3 new ones exceed the room of 2 and fail before
    // being copied.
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
