/*
 * Opens a live radio station as a stream of bytes for the decoder. A detached thread makes one
 * HTTP request and pushes the body, chunk by chunk, into a bounded channel. The connecting call
 * waits for the first chunk, which proves that the station answers and carries its content type,
 * then passes that chunk and the receiving end to the reader the decoder pulls from. Each side
 * ends the other: a finished thread shows up as the end of the stream, and dropping the receiver
 * stops the thread.
 */
#include "audio_engine/live.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_engine/backend/format_hint.hpp"
#include "audio_engine/backend/http_errors.hpp"
#include "base/thread.hpp"
#include "platform/http.hpp"

namespace audio_engine {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUserAgent = "Tavilune/0.1";
constexpr std::string_view kConnectFailed = "не удалось подключиться к радио: ";
constexpr std::string_view kNoAnswer = "радио не отвечает";
constexpr std::string_view kStalled = "радио давно не присылает данные";
// How often a reader waiting on a silent station looks whether anyone still
// listens.
constexpr std::chrono::milliseconds kReaderPoll{1000};

// A chunk of the body, or (with no bytes) the error that ended it. The first
// chunk also says what the answer called the body.
struct LiveMessage {
  std::vector<std::uint8_t> chunk;
  std::string error;
  std::optional<std::string> content_type;
};

// Bounded: the reader waits while it is full, so a station sending faster
// than it plays is held back by the network.
class LiveChannel {
 public:
  enum class Recv { Message, Timeout, Closed };

  // Returns false once the receiver is gone, even if there is room; the reader thread takes that
  // as its signal to stop.
  bool send(LiveMessage message) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || queue_.size() < kLiveChannelCapacity; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }

  // Waits until `deadline` (none: without a limit).
  Recv recv_until(std::optional<Clock::time_point> deadline, LiveMessage& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !queue_.empty() || sender_gone_; };
    if (deadline) {
      not_empty_.wait_until(lock, *deadline, ready);
    } else {
      not_empty_.wait(lock, ready);
    }
    // The queue is looked at before the closed flag, so nothing already sent is lost. After two
    // chunks and a close, the calls give Message, Message, then Closed.
    if (queue_.empty()) return sender_gone_ ? Recv::Closed : Recv::Timeout;
    out = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return Recv::Message;
  }

  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }
  void close_receiver() {
    // Declared before the lock and so destroyed after it: the dropped chunks are freed once the
    // mutex is released.
    std::deque<LiveMessage> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(queue_);
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<LiveMessage> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The receiving end; dropping it tells the reader thread to stop.
class LiveReceiver {
 public:
  explicit LiveReceiver(std::shared_ptr<LiveChannel> channel) : channel_(std::move(channel)) {}
  // The moved-from receiver is left with a null channel, so its destructor does not close the
  // channel under the new owner.
  LiveReceiver(LiveReceiver&& o) noexcept : channel_(std::move(o.channel_)) {}
  LiveReceiver(const LiveReceiver&) = delete;
  LiveReceiver& operator=(const LiveReceiver&) = delete;
  ~LiveReceiver() {
    if (channel_) channel_->close_receiver();
  }
  LiveChannel& operator*() const { return *channel_; }
  LiveChannel* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<LiveChannel> channel_;
};

// Gives no deadline when adding the wait would overflow the clock. A wait of milliseconds::max(),
// for example, becomes a wait without a limit.
std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds wait) {
  auto now = Clock::now();
  if (wait > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) return std::nullopt;
  return now + wait;
}

// The body of the reader thread: one request, then chunks until the body
// ends, a read fails or nobody listens any more. No reconnection.
void run_live_radio_reader(const std::string& url, const http::Client& client, LiveChannel& sender) {
  http::Request request;
  request.url = url;
  // Asks the station not to mix title metadata into the audio bytes, which would reach the decoder
  // as sound data.
  request.headers.set("Icy-MetaData", "0");
  auto stream = client.open_stream(request);
  if (!stream) {
    // An empty chunk marks the message as an error, and connect_live_station returns its text to
    // the caller.
    sender.send({{}, std::string(kConnectFailed) + http_errors::request_error(url, stream.error()).message(), {}});
    return;
  }
  int status = stream->head().status;
  if (status >= 400 && status <= 599) {
    sender.send({{}, std::string(kConnectFailed) + http_errors::status_error(status, url).message(), {}});
    return;
  }
  std::optional<std::string> content_type;
  if (auto type = stream->head().headers.get("content-type")) content_type.emplace(*type);
  for (;;) {
    // A new buffer for each read, because a filled one is moved into the channel.
    std::vector<std::uint8_t> buffer(kLiveChunkSize);
    auto read = stream->read(std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()), kReaderPoll);
    if (!read) {
      sender.send({{}, read.error(), {}});
      return;
    }
    switch (read->kind) {
      case http::Stream::Read::Kind::End:
        return;
      case http::Stream::Read::Kind::Waiting:
        // A silent station gives nothing to send, so without this check the thread would not
        // notice that the receiver has left.
        if (sender.receiver_gone()) return;
        break;
      case http::Stream::Read::Kind::Data:
        buffer.resize(read->size);
        // The exchange empties content_type, so only the first chunk carries it.
        if (!sender.send({std::move(buffer), {}, std::exchange(content_type, std::nullopt)})) return;
        break;
    }
  }
}

// The station's bytes as the decoder reads them.
class LiveStreamReader final : public ByteReader {
 public:
  // The first chunk has already been taken off the channel, so it is handed over here; otherwise
  // the decoder would miss the start of the stream.
  LiveStreamReader(std::vector<std::uint8_t> first, LiveReceiver receiver, std::chrono::milliseconds stall)
      : current_(std::move(first)), receiver_(std::move(receiver)), stall_(stall) {}

  // read_live_chunk
  base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Waits only when the current chunk is used up. The deadline is set anew for each wait, so the
    // stall limit applies to the gap between chunks, not to the whole stream.
    while (pos_ >= current_.size()) {
      LiveMessage message;
      switch (receiver_->recv_until(deadline_after(stall_), message)) {
        case LiveChannel::Recv::Closed:
          // Zero bytes tell the decoder that the stream has ended.
          return std::size_t{0};
        case LiveChannel::Recv::Timeout:
          return base::fail(std::string(kStalled));
        case LiveChannel::Recv::Message:
          if (message.chunk.empty()) return base::fail(std::move(message.error));
          current_ = std::move(message.chunk);
          pos_ = 0;
          break;
      }
    }
    // Hands out what is left of one chunk and does not wait to fill the buffer. With 4096 bytes in
    // the chunk, 4000 of them read and room for 512, it returns 96.
    std::size_t n = std::min(out.size(), current_.size() - pos_);
    std::memcpy(out.data(), current_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  base::Result<std::uint64_t> seek(std::int64_t, SeekFrom) override {
    return base::fail("source does not support seeking");
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  bool seekable() const override { return false; }

 private:
  std::vector<std::uint8_t> current_;
  LiveReceiver receiver_;
  std::chrono::milliseconds stall_;
  std::size_t pos_ = 0;
};

}  // namespace

// A guess from the address alone: one containing ".aac" or "aacp" gives "aac", and everything else
// counts as "mp3".
std::string_view live_codec_hint(std::string_view url) {
  return url.find(".aac") != std::string_view::npos || url.find("aacp") != std::string_view::npos ? "aac" : "mp3";
}

// The station's own content type wins; the address decides only when that type is missing or not
// recognised.
std::string_view live_format_hint(std::string_view url, std::optional<std::string_view> content_type) {
  if (content_type) {
    if (auto hint = content_type_hint(*content_type)) return *hint;
  }
  return live_codec_hint(url);
}

base::Result<LiveConnection> connect_live_station(std::string_view url, const LiveSettings& settings) {
  http::Client client(http::ClientOptions{.user_agent = std::string(kUserAgent),
                                          .timeouts = {.connect = settings.connect_timeout}});
  auto channel = std::make_shared<LiveChannel>();
  // Made before the thread starts, so every early return below closes the channel and a reader
  // still at work is told to stop.
  LiveReceiver receiver(channel);

  // The detached thread may outlive this call, so it takes its own copy of the address behind the
  // view.
  auto thread = base::spawn_thread("", base::kDefaultStack, [channel, owned = std::string(url), client] {
    // However the reader ends, the closed channel is the end of the stream.
    struct CloseSender {
      LiveChannel& channel;
      ~CloseSender() { channel.close_sender(); }
    } close{*channel};
    run_live_radio_reader(owned, client, *channel);
  });
  if (!thread) return base::fail(thread.error());
  thread->detach();

  LiveMessage first;
  switch (receiver->recv_until(deadline_after(settings.first_chunk_wait), first)) {
    case LiveChannel::Recv::Timeout:
    // Closed here means that the body ended before a single chunk came, which gets the same answer
    // as silence.
    case LiveChannel::Recv::Closed:
      return base::fail(std::string(kNoAnswer));
    case LiveChannel::Recv::Message:
      break;
  }
  if (first.chunk.empty()) return base::fail(std::move(first.error));

  // From here on the limit is read_stall; first_chunk_wait applied to the first chunk alone.
  return LiveConnection{std::make_unique<LiveStreamReader>(std::move(first.chunk), std::move(receiver), settings.read_stall),
                        std::move(first.content_type)};
}

base::Result<PacketDecoder> open_live_source(std::string_view url, const LiveSettings& settings) {
  auto station = connect_live_station(url, settings);
  if (!station) return base::fail(station.error());
  const std::string_view hint = live_format_hint(url, station->content_type);
  return open_packet_decoder(std::move(station->body), hint, true, kMediaBufferSize);
}

}  // namespace audio_engine
