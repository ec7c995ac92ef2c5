#include "audio_engine/backend/stream_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"

namespace audio_engine {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDownloadFailed = "stream failed to download";
// How often the download looks up from the network for a cancel or a seek.
constexpr std::chrono::milliseconds kPoll{100};

// Stored byte ranges [start, end), disjoint and not touching.
class RangeSet {
 public:
  void add(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = ranges_.erase(prev);
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

  // The end of the stored run that holds `pos`.
  std::optional<std::uint64_t> run_end(std::uint64_t pos) const {
    auto it = ranges_.upper_bound(pos);
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    if (pos < it->second) return it->second;
    return std::nullopt;
  }

  // The first position in [from, limit) that is not stored.
  std::optional<std::uint64_t> first_gap(std::uint64_t from, std::uint64_t limit) const {
    std::uint64_t pos = from;
    while (pos < limit) {
      auto end = run_end(pos);
      if (!end) return pos;
      pos = *end;
    }
    return std::nullopt;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

}  // namespace

struct DownloadState {
  DownloadSettings settings;
  int fd = -1;  // a file without a name: closing it is all the clean-up

  std::mutex mutex;
  std::condition_variable changed;
  RangeSet stored;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  std::uint64_t download_pos = 0;  // where the next byte from the network goes
  std::optional<std::uint64_t> wanted;  // a position the reader waits for that the download is not heading to
  bool ranges = true;
  bool prefetched = false;
  bool complete = false;
  bool failed = false;
  bool cancelled = false;

  ~DownloadState() {
    if (fd >= 0) ::close(fd);
  }

  void fail() {
    std::lock_guard lock(mutex);
    failed = true;
    changed.notify_all();
  }

  // Asks the download to fetch from `pos` unless it is stored, past the end,
  // or the download will reach it soon anyway. Called with the lock held.
  void want(std::uint64_t pos) {
    if (!ranges || complete || stored.run_end(pos)) return;
    if (length && pos >= *length) return;
    if (pos >= download_pos && pos - download_pos < settings.prefetch_bytes) return;
    wanted = pos;
  }
};

namespace {

class Downloader {
 public:
  Downloader(std::shared_ptr<DownloadState> state, http::Client client, std::string url, http::Stream first)
      : s_(std::move(state)), client_(std::move(client)), url_(std::move(url)), stream_(std::move(first)),
        buffer_(std::max<std::size_t>(s_->settings.write_batch, 1)) {}

  void run() {
    last_byte_ = Clock::now();
    for (;;) {
      std::optional<std::uint64_t> target;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->cancelled) return;
        target = std::exchange(s_->wanted, std::nullopt);
        if (target && s_->stored.run_end(*target)) target.reset();
      }
      if (target) {
        // The connection kept aside is on its way there: take it back.
        if (kept_ && *target >= kept_->pos && *target - kept_->pos < s_->settings.prefetch_bytes) {
          take_back_kept();
        } else if (!reconnect(*target, /*keep_current=*/true)) {
          return;
        }
        continue;
      }
      auto stall = s_->settings.stall_timeout;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(stall - (Clock::now() - last_byte_));
      auto read = stream_->read(std::span<char>(buffer_), std::clamp(left, std::chrono::milliseconds(1), kPoll));
      if (!read) {
        if (!resume()) return;
        continue;
      }
      switch (read->kind) {
        case http::Stream::Read::Kind::Data:
          if (!store(read->size)) return;
          break;
        case http::Stream::Read::Kind::End:
          if (!end_of_body()) return;
          break;
        case http::Stream::Read::Kind::Waiting:
          if (Clock::now() - last_byte_ >= stall && !resume()) return;
          break;
      }
    }
  }

 private:
  // False when the download is over (done, failed or cancelled).
  bool store(std::size_t n) {
    std::size_t written = 0;
    while (written < n) {
      ssize_t w = ::pwrite(s_->fd, buffer_.data() + written, n - written, static_cast<off_t>(pos_ + written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        s_->fail();
        return false;
      }
      written += static_cast<std::size_t>(w);
    }
    last_byte_ = Clock::now();
    delivered_ = true;
    kept_.reset();  // the new connection brings the body
    std::unique_lock lock(s_->mutex);
    s_->stored.add(pos_, pos_ + n);
    pos_ += n;
    s_->download_pos = pos_;
    s_->received += n;
    if (s_->received >= s_->settings.prefetch_bytes) s_->prefetched = true;
    s_->changed.notify_all();
    // Ran into bytes already stored (after a seek): go on from the next gap.
    if (s_->ranges && s_->stored.run_end(pos_)) {
      if (!s_->length) return true;  // the stored run's end is not known yet; keep going
      auto gap = s_->stored.first_gap(pos_, *s_->length);
      if (!gap) gap = s_->stored.first_gap(0, *s_->length);
      if (!gap) {
        s_->complete = true;
        s_->changed.notify_all();
        return false;
      }
      lock.unlock();
      return reconnect(*gap);
    }
    return true;
  }

  bool end_of_body() {
    if (take_back_kept()) return true;
    std::unique_lock lock(s_->mutex);
    if (!s_->length) s_->length = pos_;
    auto gap = s_->stored.first_gap(0, *s_->length);
    if (!gap) {
      s_->complete = true;
      s_->changed.notify_all();
      return false;
    }
    bool retry = s_->ranges && delivered_;
    lock.unlock();
    if (!retry) {
      s_->fail();
      return false;
    }
    return reconnect(*gap);
  }

  // After a stall or a broken connection: once per connection that brought
  // data, ask for the rest from where the download stands.
  bool resume() {
    if (take_back_kept()) return true;
    bool ranges;
    {
      std::lock_guard lock(s_->mutex);
      ranges = s_->ranges;
    }
    if (!ranges || !delivered_) {
      s_->fail();
      return false;
    }
    return reconnect(pos_);
  }

  // Asks for the body from `at`. With `keep_current` (for a position the
  // reader wants) the connection this one replaces is kept until the new one
  // brings its first byte, and takes over again when it fails or stalls
  // before that: a seek refused because the server answered too late must
  // not cost the rest of the track. Otherwise a failure fails the download.
  bool reconnect(std::uint64_t at, bool keep_current = false) {
    // A connection that has brought nothing yet is not worth keeping.
    if (keep_current && stream_ && delivered_) kept_ = Kept{std::move(*stream_), pos_};
    if (!keep_current) kept_.reset();
    stream_.reset();
    http::Request request;
    request.url = url_;
    request.range_start = at;
    request.redirect_allowed = s_->settings.redirect_allowed;
    request.timeouts = http::Timeouts{.connect = s_->settings.connect_timeout, .head = s_->settings.head_timeout};
    auto next = client_.open_stream(request);
    {
      std::lock_guard lock(s_->mutex);
      if (s_->cancelled) return false;
    }
    const int status = next ? next->head().status : 0;
    if (status != 206 && status != 200) {
      if (take_back_kept()) return true;
      s_->fail();
      return false;
    }
    if (status == 206) {
      pos_ = at;
    } else {
      // The server sent the whole body after all: write it from the start,
      // and ask for no more ranges.
      pos_ = 0;
      std::lock_guard lock(s_->mutex);
      s_->ranges = false;
      s_->wanted.reset();
    }
    set_download_pos();
    stream_ = std::move(*next);
    delivered_ = false;
    last_byte_ = Clock::now();
    return true;
  }

  // The kept connection goes on where it stood; false when there is none.
  bool take_back_kept() {
    if (!kept_) return false;
    stream_ = std::move(kept_->stream);
    pos_ = kept_->pos;
    kept_.reset();
    set_download_pos();
    delivered_ = true;
    // Its wait for the other one was no stall of its own.
    last_byte_ = Clock::now();
    return true;
  }

  void set_download_pos() {
    std::lock_guard lock(s_->mutex);
    s_->download_pos = pos_;
  }

  std::shared_ptr<DownloadState> s_;
  http::Client client_;
  std::string url_;
  std::optional<http::Stream> stream_;
  struct Kept {
    http::Stream stream;
    std::uint64_t pos;
  };
  std::optional<Kept> kept_;  // the connection a range request on trial replaced
  std::vector<char> buffer_;
  std::uint64_t pos_ = 0;
  bool delivered_ = false;  // the current connection has brought at least one byte
  Clock::time_point last_byte_;
};

}  // namespace

StreamDownloadReader::~StreamDownloadReader() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->changed.notify_all();
}

base::Result<std::size_t> StreamDownloadReader::read(std::span<std::uint8_t> out) {
  DownloadState& s = *state_;
  std::unique_lock lock(s.mutex);
  auto gave_up = [&] { return base::fail(std::string(kWaitLimitReached)); };
  auto ready = [&] { return s.prefetched || s.complete || s.failed; };
  if (!wait_limit_) {
    s.changed.wait(lock, ready);
  } else if (!s.changed.wait_until(lock, *wait_limit_, ready)) {
    return gave_up();
  }
  for (;;) {
    if (s.failed) return base::fail(std::string(kDownloadFailed));
    if (auto end = s.stored.run_end(pos_)) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *end - pos_));
      lock.unlock();
      for (;;) {
        ssize_t got = ::pread(s.fd, out.data(), n, static_cast<off_t>(pos_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail(base::os_error_text(errno));
        pos_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
      }
    }
    if (s.complete || (s.length && pos_ >= *s.length)) return std::size_t{0};
    s.want(pos_);
    if (!wait_limit_) {
      s.changed.wait(lock);
    } else if (s.changed.wait_until(lock, *wait_limit_) == std::cv_status::timeout) {
      return gave_up();
    }
  }
}

base::Result<std::uint64_t> StreamDownloadReader::seek(std::int64_t offset, SeekFrom from) {
  DownloadState& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.failed) return base::fail(std::string(kDownloadFailed));
  std::int64_t origin = 0;
  if (from == SeekFrom::Current) origin = static_cast<std::int64_t>(pos_);
  if (from == SeekFrom::End) {
    if (!s.length) return base::fail("cannot seek from end when content length is unknown");
    origin = static_cast<std::int64_t>(*s.length);
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(origin, offset, &target) || target < 0)
    return base::fail("invalid seek to a negative or overflowing position");
  pos_ = static_cast<std::uint64_t>(target);
  // What the reader waited for before, a refused seek's target among them,
  // is no longer wanted.
  s.wanted.reset();
  s.want(pos_);
  return pos_;
}

std::optional<std::uint64_t> StreamDownloadReader::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

base::Result<std::unique_ptr<StreamDownloadReader>> start_stream_download(platform::Runtime& runtime,
                                                                          http::Client client, std::string url,
                                                                          http::Stream first,
                                                                          const DownloadSettings& settings) {
  auto state = std::make_shared<DownloadState>();
  state->settings = settings;
  std::error_code ec;
  std::filesystem::path dir = settings.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : settings.temp_dir;
  if (ec) return base::fail("Storage creation failure: " + ec.message());
  // Nameless, so that a quit or a crash leaves nothing in the folder.
  auto fd = base::open_nameless_temp_file(dir);
  if (!fd) return base::fail("Storage creation failure: " + fd.error());
  state->fd = *fd;
  state->length = first.head().content_length;
  if (auto accept = first.head().headers.get("accept-ranges");
      accept && base::text::eq_ignore_ascii_case(base::text::trim(*accept), "none"))
    state->ranges = false;

  auto reader = std::unique_ptr<StreamDownloadReader>(new StreamDownloadReader(state));
  auto task = runtime.spawn_blocking(
      [downloader = std::make_shared<Downloader>(state, std::move(client), std::move(url), std::move(first))] {
        downloader->run();
      });
  // A download that never ran (the runtime shut down) or broke must not
  // leave the reader waiting.
  task.then([state](base::Result<void>) {
    std::lock_guard lock(state->mutex);
    if (!state->complete) state->failed = true;
    state->changed.notify_all();
  });
  return reader;
}

}  // namespace audio_engine
