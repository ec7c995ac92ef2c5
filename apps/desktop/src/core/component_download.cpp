// The download of one component artifact: resume from the partial file,
// stream the body with progress, verify, swap into place, mark.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "audio_engine/backend/http_errors.hpp"
#include "base/file.hpp"
#include "components/artifact.hpp"
#include "desktop/core/components.hpp"
#include "desktop/core/remove_quietly.hpp"
#include "platform/http.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace http_errors = audio_engine::http_errors;
using components::ComponentArtifact;

// Events carry the progress as JSON text. The result goes back to the caller, and the callers in
// these sources drop it, so a lost event never fails a download.
base::Result<void> emit_component_progress(const platform::shell::AppHandle& app, ComponentProgress progress) {
  return app.emit_json(kComponentProgressEvent, base::json::to_string(progress));
}

namespace {

constexpr std::size_t kCopyBufferSize = 262144;

// Owns one descriptor and closes it on destruction, hence no copies: two owners would close the
// same number twice. Call open once per object, as it overwrites fd_ without closing an earlier
// one. The destructor drops the result of close, so call flush first to learn of a late write
// error.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Append keeps the bytes of an earlier attempt and writes after them; otherwise the file is
  // emptied on opening. O_NOFOLLOW makes the open fail when the last part of the path is a
  // symbolic link, so the body is not written through a link to some other file.
  base::Result<void> open(const fs::path& path, bool append) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) return base::fail(base::os_error_text(errno));
    return base::ok();
  }

  base::Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // One write may take fewer bytes than asked. Of 262144 bytes with 100000 accepted, the loop
      // goes round again with the remaining 162144. A signal before any byte was taken (EINTR) is
      // simply retried.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::os_error_text(errno));
      }
      if (n == 0) return base::fail("failed to write whole buffer");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  base::Result<void> flush() {
    if (::fsync(fd_) != 0) return base::fail(base::os_error_text(errno));
    return base::ok();
  }

 private:
  int fd_ = -1;
};

// Every stat failure counts as length 0, so a missing partial file means a download from the
// start.
std::uint64_t length_or_zero(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Streams the body into the partial file. Bytes written stay there on every
// failure but one: a body longer than the catalogue says.
base::Result<void> copy_body(platform::http::Stream& stream, const fs::path& partial, bool append,
                             std::uint64_t offset, const ComponentArtifact& artifact, std::string_view id,
                             const ProgressSink& progress) {
  PartialFile file;
  if (auto opened = file.open(partial, append); !opened) return opened;
  std::vector<char> buffer(kCopyBufferSize);
  // Counts from the start of the artifact, not of this response, so the progress, the messages and
  // the size checks below all speak of the whole file.
  std::uint64_t done = offset;
  // Starts at 0 even on a resume, so an offset of at least kProgressStep is reported with the
  // first chunk.
  std::uint64_t last_reported = 0;
  for (;;) {
    auto read = stream.read(buffer, platform::http::Duration::max());
    // What arrived stays in the partial file, so the next install resumes.
    if (!read) {
      (void)file.flush();
      return base::fail(fmt::format("загрузка оборвалась ({} из {} байт: {}); продолжите установку", done,
                                    artifact.size, http_errors::body_error(read.error()).message()));
    }
    if (read->kind == platform::http::Stream::Read::Kind::Waiting) continue;
    if (read->kind == platform::http::Stream::Read::Kind::End) break;
    const std::uint64_t n = read->size;
    // Checked before the write, so the partial file never grows past the catalogued size. With
    // size 1000, 900 done and a chunk of 200, the sum is 1100 and the file is dropped, because its
    // earlier bytes are no better vouched for than the surplus.
    if (done + n > artifact.size) {
      remove_quietly(partial);
      return base::fail("сервер отправил больше данных, чем указано в манифесте");
    }
    if (auto written = file.write_all(std::string_view(buffer.data(), read->size)); !written) return written;
    done += n;
    if (done - last_reported >= kProgressStep) {
      if (progress) progress(ComponentProgress{std::string(id), done, artifact.size, false, std::nullopt});
      last_reported = done;
    }
  }
  // Flushed before the length check, so a body that ended early also reaches the disk and can be
  // resumed.
  if (auto flushed = file.flush(); !flushed) return flushed;
  if (done != artifact.size)
    return base::fail(
        fmt::format("загрузка оборвалась ({} из {} байт); продолжите установку", done, artifact.size));
  return base::ok();
}

// Brings the partial file to the artifact's whole length, resuming from
// `offset` when the server answers the range.
base::Result<void> fetch_partial(const fs::path& partial, std::uint64_t offset, const ComponentArtifact& artifact,
                                 std::string_view id, const ProgressSink& progress, const DownloadOptions& options) {
  // No overall limit: a model is more than a gigabyte. A stalled transfer
  // ends by the idle limit instead of hanging for ever.
  const platform::http::Client client(platform::http::ClientOptions{
      .user_agent = std::nullopt,
      .timeouts = {.connect = options.connect_timeout, .stall = options.idle_timeout},
  });
  platform::http::Request request;
  request.url = artifact.url;
  // Offset 0 sends no range: there is nothing to skip, and the plain request asks for the whole
  // body.
  if (offset > 0) request.range_start = offset;
  auto stream = client.open_stream(request);
  if (!stream) return base::fail(http_errors::request_error(artifact.url, stream.error()).message());

  const int status = stream->head().status;
  // The partial file already holds the whole artifact.
  if (status == 416 && offset == artifact.size) return base::ok();
  // Only a 206 continues the file. A server that ignores the range answers 200 with the whole
  // body: with offset 500 that would put byte 0 at position 500, so the offset falls back to 0 and
  // the file is emptied on opening.
  const bool append = offset > 0 && status == 206;
  if (!append) offset = 0;
  // Error statuses leave before copy_body opens the file, so an error page neither empties the
  // partial file nor ends up in it. A 416 at any offset other than the full size stops here too.
  if (status >= 400 && status <= 599) return base::fail(http_errors::status_error(status, stream->head().url).message());
  return copy_body(*stream, partial, append, offset, artifact, id, progress);
}

}  // namespace

// The target is left alone until the partial file has passed verification. A broken transfer
// leaves the partial file for the next call to resume.
base::Result<void> download_component_artifact(const ProgressSink& progress, std::string_view id,
                                               const ComponentArtifact& artifact, const fs::path& root,
                                               const DownloadOptions& options) {
  // Checked before the join, because joining an absolute path with the / operator would discard
  // root altogether.
  if (auto safe = components::validate_relative_path(artifact.path); !safe) return base::fail(safe.error().text);
  const fs::path target = root / artifact.path;
  if (!target.has_parent_path()) return base::fail("bad component path");
  if (auto made = base::create_dirs(target.parent_path()); !made) return made;

  const fs::path partial = sibling_path_with_suffix(target, ".part");
  const std::uint64_t have = length_or_zero(partial);
  std::uint64_t offset = std::min(have, artifact.size);
  // A partial file longer than the artifact cannot be a prefix of it. With size 1000, a length of
  // 1200 is removed and the offset becomes 0, while a length of exactly 1000 is kept and asks for
  // the range from 1000.
  if (have > artifact.size) {
    std::error_code ec;
    fs::remove(partial, ec);
    if (ec) return base::fail(base::os_error_text(ec.value()));
    offset = 0;
  }

  if (auto fetched = fetch_partial(partial, offset, artifact, id, progress, options); !fetched) return fetched;
  // A file that fails here must go: kept at full length, it would be taken as complete by the next
  // call and fail again each time.
  if (auto verified = components::verify_artifact_file(partial, artifact); !verified) {
    remove_quietly(partial);
    return base::fail(fmt::format("проверка загруженного компонента не пройдена: {}", verified.error().text));
  }
  if (auto installed = install_verified_file(partial, target); !installed) return installed;
  // A marker that cannot be written only costs a full check next time.
  (void)write_verified_marker(target, artifact.sha256);
  return base::ok();
}

// The sink holds its own copy of the handle, and drops emit failures so that a lost event does not
// stop the transfer.
base::Result<void> download_component_artifact(const platform::shell::AppHandle& app, std::string_view id,
                                               const ComponentArtifact& artifact, const fs::path& root) {
  return download_component_artifact([app](ComponentProgress p) { (void)emit_component_progress(app, std::move(p)); },
                                     id, artifact, root);
}

}  // namespace desktop
