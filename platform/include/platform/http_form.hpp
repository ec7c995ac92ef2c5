#pragma once
// multipart/form-data requests (RFC 7578) over the HTTP client of http.hpp,
// with the same settings, limits and test seams. A file part is opened when
// it is added, so a missing file fails before any connection, and its bytes
// are read while the body is sent, never held in memory. curl draws a fresh
// boundary for every request and sends it in the Content-Type; the
// Content-Length goes out when every file's size is known, else the body is
// chunked.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/http.hpp"

namespace platform::http {

// The media type of a file name's extension, without regard to case
// ("x.WAV" gives "audio/wav"); "application/octet-stream" when the name has
// no extension or the table lacks it.
std::string_view media_type_for(std::string_view file_name);

// The parts in the order added.
class MultipartForm {
 public:
  struct Part;

  MultipartForm();
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // Only the name goes with a text part: no filename, no Content-Type.
  void add_text(std::string name, std::string value);
  // The filename is the path's last component; the Content-Type follows its
  // extension (media_type_for). Fails with the system's error text.
  base::Result<void> add_file(std::string name, const std::filesystem::path& path);

  const std::vector<std::unique_ptr<Part>>& parts() const { return parts_; }

 private:
  std::vector<std::unique_ptr<Part>> parts_;
};

// Client::open_stream of a POST whose body is `form` (the request's own body
// is not sent); the form must stay alive until the stream is gone.
base::Result<Stream> open_form_stream(const Client& client, const Request& request,
                                      std::shared_ptr<const MultipartForm> form);

}  // namespace platform::http
