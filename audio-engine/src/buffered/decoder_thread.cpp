#include "audio_engine/buffered.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "buffered/channel.hpp"

namespace audio_engine {
namespace {

// About 2 s of audio decoded ahead.
constexpr std::size_t kQueuedChunks = 20;
constexpr int kPrefillChunks = 3;

struct SampleChunk {
  std::uint64_t seek_generation = 0;
  std::vector<float> samples;  // empty: the end of the stream
};

// Seeking is the decoder thread's only command.
struct DecoderCommand {
  channel::Sender<SeekResult> reply;
  Duration position;
  std::uint64_t generation = 0;
};

// 100 ms of interleaved samples.
std::size_t chunk_length(std::uint16_t channels, std::uint32_t rate) {
  return std::size_t{channels} * std::max<std::size_t>(rate / 10, 1);
}

struct DecoderThread {
  PacketDecoder decoder;
  channel::Sender<SampleChunk> data;
  channel::Receiver<DecoderCommand> control;
  std::size_t chunk_len;
  std::uint64_t generation = 0;
  std::optional<std::vector<float>> pending;

  void serve(DecoderCommand& seek) {
    auto result = seek_packet_decoder(decoder, seek.position);
    // Nobody may be waiting any more; then the result is dropped.
    seek.reply.send(std::move(result));
    generation = seek.generation;
  }

  void run() {
    for (;;) {
      // Commands first, so that a seek is served within one chunk decode.
      while (auto command = control.try_recv()) {
        pending.reset();
        serve(*command);
      }
      if (!pending) pending = take_samples(decoder, chunk_len);
      bool end = pending->empty();
      SampleChunk chunk{generation, std::move(*pending)};
      switch (data.try_send(chunk)) {
        case channel::SendStatus::Sent:
          pending.reset();
          if (end && !wait_at_end()) return;
          break;
        case channel::SendStatus::Full:
          // Sleeps until the source takes a chunk or a seek comes (a seek
          // interrupts the wait), so a paused source costs nothing.
          pending = std::move(chunk.samples);
          data.wait_for_room();
          break;
        case channel::SendStatus::Closed:
          return;
      }
    }
  }

  // At the end of the stream only a seek (back into the file) or the end of
  // the source can follow. False when the source is gone.
  bool wait_at_end() {
    auto command = control.recv();
    if (!command) return false;
    serve(*command);
    return true;
  }
};

}  // namespace

struct BufferedSource::Channels {
  channel::Receiver<SampleChunk> data;
  channel::Sender<DecoderCommand> control;
};

std::optional<std::string> file_extension_hint(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!base::text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

base::Result<PacketDecoder> open_audio_file(const std::filesystem::path& path,
                                            std::optional<std::string_view> extension_hint) {
  auto file = FileReader::open(path);
  if (!file) return base::fail("opening file: " + file.error());
  return open_packet_decoder(std::move(*file), extension_hint, /*live=*/false, kMediaBufferSize);
}

base::Result<BufferedSource> spawn_decoder_thread(const std::filesystem::path& path,
                                                  std::optional<std::string_view> extension_hint) {
  auto decoder = open_audio_file(path, extension_hint);
  if (!decoder) return base::fail(decoder.error());
  std::optional<Duration> total = decoder->total_duration();
  return spawn_decoder_thread(std::move(*decoder), total);
}

base::Result<BufferedSource> spawn_decoder_thread(PacketDecoder decoder, std::optional<Duration> total) {
  auto [data_tx, data_rx] = channel::make<SampleChunk>(kQueuedChunks);
  auto [control_tx, control_rx] = channel::make<DecoderCommand>(0);
  std::uint16_t channels = decoder.channels();
  std::uint32_t rate = decoder.sample_rate();
  std::size_t chunk_len = chunk_length(channels, rate);

  // The first chunks are ready before the thread runs.
  for (int i = 0; i < kPrefillChunks; ++i) {
    auto samples = take_samples(decoder, chunk_len);
    if (samples.empty()) break;
    if (!data_tx.send(SampleChunk{0, std::move(samples)})) return base::fail("sending on a closed channel");
  }

  auto state = std::make_shared<DecoderThread>(
      DecoderThread{std::move(decoder), std::move(data_tx), std::move(control_rx), chunk_len, 0, std::nullopt});
  auto thread = base::spawn_thread("audio-decode", base::kDefaultStack, [state] { state->run(); });
  if (!thread) return base::fail("starting audio decoder: " + thread.error());
  thread->detach();

  auto chans = std::make_unique<BufferedSource::Channels>(BufferedSource::Channels{std::move(data_rx), std::move(control_tx)});
  return BufferedSource(std::move(chans), total, rate, channels);
}

BufferedSource::BufferedSource(std::unique_ptr<Channels> channels, std::optional<Duration> total, std::uint32_t rate,
                               std::uint16_t channel_count)
    : channels_state_(std::move(channels)), total_duration_(total), sample_rate_(rate), channels_(channel_count) {}
BufferedSource::BufferedSource(BufferedSource&&) noexcept = default;
BufferedSource& BufferedSource::operator=(BufferedSource&&) noexcept = default;
BufferedSource::~BufferedSource() = default;

std::optional<float> BufferedSource::next_sample() {
  if (finished_) return std::nullopt;
  while (current_index_ >= current_.size()) {
    // An underrun stalls the output here rather than inserting silence.
    auto chunk = channels_state_->data.recv();
    if (!chunk) return std::nullopt;  // the thread is gone
    if (chunk->seek_generation != seek_generation_) continue;
    if (chunk->samples.empty()) {
      finished_ = true;
      return std::nullopt;
    }
    current_ = std::move(chunk->samples);
    current_index_ = 0;
  }
  return current_[current_index_++];
}

SeekResult BufferedSource::seek(Duration position) {
  ++seek_generation_;
  finished_ = false;
  current_.clear();
  current_index_ = 0;
  auto [reply_tx, reply_rx] = channel::make<SeekResult>(1);
  if (!channels_state_->control.send(DecoderCommand{std::move(reply_tx), position, seek_generation_}))
    return seek_not_supported("closed decoder");
  // Sent first, so that the woken thread finds the command.
  channels_state_->data.interrupt_sender();
  auto reply = reply_rx.recv();
  if (!reply) return seek_not_supported("closed decoder");
  return *reply;
}

}  // namespace audio_engine
