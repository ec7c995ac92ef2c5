#pragma once
// An HTTP body downloaded into a private temporary file while a reader reads
// it: reads wait for bytes not stored yet, a seek to a far position not stored
// yet asks the server for the rest from there (unless it refused ranges), and
// dropping the reader cancels the download. The file has no name in its
// folder, so it is gone with its last descriptor even when the program is
// killed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio_engine/backend/reader.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace audio_engine {

struct DownloadSettings {
  // Empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  // No read is served before this many bytes are stored (or the body ended).
  std::size_t prefetch_bytes = 24 * 1024;
  // Most bytes written to the file at once.
  std::size_t write_batch = 4096;
  // No byte for this long: the download resumes with a range request from
  // where it stands, once per stall; a connection that stalls again before
  // delivering anything fails the download. A range request for a position
  // the reader wants (a seek's) that fails or stalls before its first byte
  // fails nothing: the connection it replaced goes on where it stood.
  std::chrono::milliseconds stall_timeout{3000};
  // Limits of each range request.
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds head_timeout{5000};
  // Where a redirect of the first request or of a range request may lead;
  // unset: any http or https address.
  std::function<bool(const platform::Url&)> redirect_allowed;
};

struct DownloadState;

// The reading end. One thread at a time.
class StreamDownloadReader final : public ByteReader {
 public:
  ~StreamDownloadReader() override;

  // Waits for the bytes; "stream failed to download" once the download failed.
  base::Result<std::size_t> read(std::span<std::uint8_t> out) override;
  base::Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from) override;
  std::optional<std::uint64_t> size() const override;
  bool seekable() const override { return true; }
  bool fetches_far_bytes() const override { return true; }
  void limit_waits(std::optional<std::chrono::steady_clock::time_point> deadline) override { wait_limit_ = deadline; }

 private:
  friend base::Result<std::unique_ptr<StreamDownloadReader>> start_stream_download(
      platform::Runtime&, platform::http::Client, std::string, platform::http::Stream, const DownloadSettings&);
  explicit StreamDownloadReader(std::shared_ptr<DownloadState> state) : state_(std::move(state)) {}
  std::shared_ptr<DownloadState> state_;
  std::uint64_t pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> wait_limit_;
};

// Creates the temporary file and starts the download of `first` (a stream
// whose successful head has arrived) on `runtime`. `client` and `url` serve
// the range requests. The error: "Storage creation failure: {}".
base::Result<std::unique_ptr<StreamDownloadReader>> start_stream_download(platform::Runtime& runtime,
                                                                          platform::http::Client client,
                                                                          std::string url,
                                                                          platform::http::Stream first,
                                                                          const DownloadSettings& settings);

}  // namespace audio_engine
