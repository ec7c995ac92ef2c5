// multipart/form-data bodies: the parts, and how a transfer sends them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "http_transfer.hpp"

namespace platform::http {

// Collects the text and file parts of a form and hands them to curl as the POST body of one
// transfer. The add functions fill the form; open_form_stream then leaves it in a thread-local
// slot, opens the stream on the same thread, and attach_form moves the form from that slot into
// the transfer. The form is shared and const from then on: its parts own the file descriptors,
// while each transfer keeps its own read positions. The transfer therefore has to hold the form
// for as long as curl may call the read and seek callbacks.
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
  // A pipe or device, or a failed fstat, leaves the size empty rather than failing the call;
  // attach_form then passes -1, curl's value for an unknown length.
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
  // "take.WAV" yields "WAV" and matches audio/wav whatever its case; ".wav" has its only dot at 0
  // and counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return kUnknown;
  const auto extension = file_name.substr(dot + 1);
  for (const auto& [ext, type] : kTypes) {
    if (detail::iequals(ext, extension)) return type;
  }
  return kUnknown;
}

namespace {

// The form of the open_form_stream call running on this thread, taken by
// the open_stream it makes: Request stays as every caller knows it.
thread_local std::shared_ptr<const MultipartForm> form_for_this_call;

std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* cursor = static_cast<detail::FileCursor*>(user);
  for (;;) {
    // pread leaves the descriptor's own offset alone, so transfers sharing this fd can't move each
    // other. A result of 0 at the end of the file tells curl that the part is finished.
    ssize_t n = ::pread(cursor->fd, buffer, size * count, cursor->at);
    if (n >= 0) {
      cursor->at += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int seek_file_part(void* user, curl_off_t offset, int origin) {
  // curl seeks when it has to send the body again, for example after a redirect; only absolute
  // positions are handled, as the cursor doesn't know the file's end.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<detail::FileCursor*>(user)->at = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

namespace detail {

bool call_sends_form() { return form_for_this_call != nullptr; }

base::Result<void> attach_form(Stream::Transfer& t) {
  CURL* e = t.easy;
  // The move also empties the slot, so call_sends_form turns false on this thread.
  t.form = std::move(form_for_this_call);
  t.mime = curl_mime_init(e);
  if (!t.mime) return base::fail("out of memory");
  for (const auto& part : t.form->parts()) {
    curl_mimepart* p = curl_mime_addpart(t.mime);
    if (!p) return base::fail("out of memory");
    curl_mime_name(p, part->name.c_str());
    if (part->fd < 0) {
      // curl copies the value here, and the explicit size lets it contain zero bytes.
      curl_mime_data(p, part->value.data(), part->value.size());
      continue;
    }
    // Each cursor is allocated on its own because curl keeps its address, which must survive the
    // vector growing for later file parts.
    auto& cursor = t.cursors.emplace_back(std::make_unique<FileCursor>(FileCursor{part->fd, 0}));
    const curl_off_t size = part->size ? static_cast<curl_off_t>(*part->size) : -1;
    curl_mime_data_cb(p, size, read_file_part, seek_file_part, nullptr, cursor.get());
    curl_mime_filename(p, part->filename.c_str());
    curl_mime_type(p, std::string(part->type).c_str());
  }
  curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
  return base::ok();
}

}  // namespace detail

base::Result<Stream> open_form_stream(const Client& client, const Request& request,
                                      std::shared_ptr<const MultipartForm> form) {
  Request post = request;
  post.method = Method::Post;
  // The form supplies the body, so one set in the caller's request is dropped from this copy.
  post.body.clear();
  form_for_this_call = std::move(form);
  auto stream = client.open_stream(post);
  form_for_this_call.reset();  // a call that failed before taking it
  return stream;
}

}  // namespace platform::http
