/*
 * Turns encoded audio into interleaved samples in three ways: pulled as floats packet by packet,
 * decoded whole from memory, or streamed through 16-bit samples. Each path opens a TrackDecoder,
 * asks it for frames and passes them to a Converter along with the count of leading sample frames
 * to skip after a seek. The pulling decoders keep one converted frame and a read cursor, and fetch
 * the next frame when the cursor reaches the end. A successful seek must empty that buffer, or
 * samples from the old position would still be played.
 */
#include "audio_engine/backend/decode.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/ffmpeg.hpp"

namespace audio_engine {

using ffmpeg::TrackDecoder;

// Both written and read_index count single samples, not sample frames. The buffer only grows, so
// its size can exceed written and must not be used as the end of the data.
struct PacketDecoder::State {
  std::unique_ptr<TrackDecoder> track;
  ffmpeg::Converter converter;
  std::optional<Duration> total_duration;
  std::vector<float> buffer;  // conversion buffer; `written` samples are valid
  std::size_t written = 0;
  std::size_t read_index = 0;
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;
  bool seekable = true;
};

// The special members are defined here because unique_ptr needs the complete State to delete it.
PacketDecoder::PacketDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
PacketDecoder::PacketDecoder(PacketDecoder&&) noexcept = default;
PacketDecoder& PacketDecoder::operator=(PacketDecoder&&) noexcept = default;
PacketDecoder::~PacketDecoder() = default;

std::uint16_t PacketDecoder::channels() const { return state_->channels; }
std::uint32_t PacketDecoder::sample_rate() const { return state_->sample_rate; }
std::optional<Duration> PacketDecoder::total_duration() const { return state_->total_duration; }
std::uint32_t PacketDecoder::track_id() const { return state_->track->track_id(); }
bool PacketDecoder::seekable() const { return state_->seekable; }

// The view points into the conversion buffer, so the next refill can overwrite or reallocate what
// it shows.
std::span<const float> PacketDecoder::unread() const {
  return std::span<const float>(state_->buffer).subspan(state_->read_index, state_->written - state_->read_index);
}

std::optional<float> PacketDecoder::next_sample() {
  State& s = *state_;
  // Passing false keeps the rate and channel count found at opening. The end of the data and an
  // error both come out as nullopt.
  if (s.read_index >= s.written && !fill_next_buffer(*this, false)) return std::nullopt;
  return s.buffer[s.read_index++];
}

SeekResult PacketDecoder::seek(Duration position) { return seek_packet_decoder(*this, position); }

base::Result<PacketDecoder> open_packet_decoder(std::unique_ptr<ByteReader> source,
                                                std::optional<std::string_view> extension_hint, bool live,
                                                std::size_t buffer_size) {
  auto track = TrackDecoder::open(std::move(source), extension_hint, buffer_size, live ? Arrival::Live : Arrival::AtHand);
  if (!track) return base::fail(track.error());
  auto state = std::make_unique<PacketDecoder::State>();
  // The duration has to be read before the track is moved into the state below.
  state->total_duration = live ? std::nullopt : (*track)->stated_duration();
  state->seekable = !live;
  state->track = std::move(*track);
  PacketDecoder decoder(std::move(state));
  // The first frame is decoded now because it supplies the real sample rate and channel count. Its
  // samples stay buffered for the first reader.
  if (!fill_next_buffer(decoder, true)) return base::fail("audio file decoded to silence (no samples)");
  return decoder;
}

// Replaces the buffer contents, so callers use up the unread samples first. Frames that convert to
// nothing are passed over, and true means at least one sample is ready. On false the buffer and
// cursor are left as they were.
bool fill_next_buffer(PacketDecoder& decoder, bool update_spec) {
  PacketDecoder::State& s = *decoder.state_;
  for (;;) {
    auto next = s.track->next();
    if (next.status != TrackDecoder::Status::Frame) return false;
    const AVFrame& frame = s.track->frame();
    if (update_spec) {
      s.sample_rate = ffmpeg::frame_rate(frame);
      s.channels = ffmpeg::frame_channels(frame);
    }
    s.read_index = 0;
    s.written = s.converter.to_f32(frame, s.track->skip(), s.buffer, 0);
    if (s.written > 0) return true;
  }
}

std::vector<float> take_samples(PacketDecoder& decoder, std::size_t n) {
  PacketDecoder::State& s = *decoder.state_;
  std::vector<float> out;
  if (n == 0) return out;
  // The reservation is capped at 1,048,576 samples, so a huge n does not claim its memory up
  // front.
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  while (out.size() < n) {
    if (s.read_index >= s.written && !fill_next_buffer(decoder, false)) break;
    // If n is 1000 and the buffer holds 1152 samples, 1000 are copied and 152 stay for the next
    // read, since the cursor is shared with next_sample.
    std::size_t take = std::min(n - out.size(), s.written - s.read_index);
    auto from = s.buffer.begin() + static_cast<std::ptrdiff_t>(s.read_index);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
    s.read_index += take;
  }
  return out;
}

SeekResult seek_packet_decoder(PacketDecoder& decoder, Duration position) {
  PacketDecoder::State& s = *decoder.state_;
  if (!s.seekable) return seek_not_supported("live stream");
  auto result = s.track->seek(position);
  if (!result) return result;
  // Only a successful seek gets here; after a failed one the buffered samples remain readable.
  s.written = 0;
  s.read_index = 0;
  return {};
}

base::Result<DecodedBuffer> decode_memory_to_buffer(std::vector<std::uint8_t> bytes,
                                                    std::optional<std::string_view> extension_hint) {
  auto track = TrackDecoder::open(std::make_unique<MemoryReader>(std::move(bytes)), extension_hint, kMediaBufferSize);
  if (!track) return base::fail(track.error());
  TrackDecoder& t = **track;
  ffmpeg::Converter converter;
  DecodedBuffer out;
  bool decoded_any = false;
  std::size_t used = 0;
  for (;;) {
    auto next = t.next();
    if (next.status == TrackDecoder::Status::End) break;
    // An error discards everything decoded so far, whereas fill_next_buffer treats it as the end.
    if (next.status == TrackDecoder::Status::ReadError) return base::fail("reading audio packet: " + next.error);
    if (next.status == TrackDecoder::Status::DecodeError) return base::fail("decoding audio: " + next.error);
    const AVFrame& frame = t.frame();
    if (!decoded_any) {
      // Later packets never change these, even when their own differ.
      out.sample_rate = ffmpeg::frame_rate(frame);
      out.channels = ffmpeg::frame_channels(frame);
      decoded_any = true;
    }
    used += converter.to_f32(frame, t.skip(), out.samples, used);
  }
  // The converter sizes the vector for whole frames, so it may be longer than the samples actually
  // written.
  out.samples.resize(used);
  if (!decoded_any || out.samples.empty()) return base::fail("audio file decoded to silence (no samples)");
  return out;
}

Duration frames_to_duration(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return Duration::zero();
  std::uint64_t seconds = frames / rate;
  // Splitting off whole seconds keeps the product within 64 bits, as the remainder is below a
  // 32-bit rate. For 66150 frames at 44100 Hz this gives 1 second plus 500,000,000 nanoseconds.
  std::uint64_t nanos = (frames % rate) * 1'000'000'000ull / rate;
  return std::chrono::seconds(seconds) + Duration(nanos);
}

std::optional<float> DecodedBufferSource::next_sample() {
  if (pos_ >= buffer_.samples.size()) return std::nullopt;
  return buffer_.samples[pos_++];
}

std::optional<Duration> DecodedBufferSource::total_duration() const {
  if (buffer_.channels == 0) return Duration::zero();
  return frames_to_duration(buffer_.samples.size() / buffer_.channels, buffer_.sample_rate);
}

SeekResult DecodedBufferSource::seek(Duration position) {
  double frames = std::max(0.0, std::chrono::duration<double>(position).count() * buffer_.sample_rate);
  // Rounding down to a whole frame before multiplying keeps the channels in step: 1.5 stereo
  // frames give sample 2, not 3. Positions past the end are clamped while still a double, and
  // next_sample then returns nullopt.
  double sample = std::floor(frames) * buffer_.channels;
  pos_ = sample >= static_cast<double>(buffer_.samples.size()) ? buffer_.samples.size() : static_cast<std::size_t>(sample);
  return {};
}

struct StreamDecoder::State {
  std::unique_ptr<TrackDecoder> track;
  ffmpeg::Converter converter;
  std::vector<std::int16_t> buffer;
  std::size_t written = 0;
  std::size_t read_index = 0;
};

StreamDecoder::StreamDecoder(std::unique_ptr<State> state, std::uint16_t channels, std::uint32_t rate)
    : state_(std::move(state)), channels_(channels), rate_(rate) {}
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

base::Result<StreamDecoder> StreamDecoder::open(std::unique_ptr<ByteReader> source, std::size_t buffer_size,
                                                std::optional<std::string_view> extension_hint, Arrival arrival) {
  auto track = TrackDecoder::open(std::move(source), extension_hint, buffer_size, arrival);
  if (!track) return base::fail(track.error());
  // The format comes from the header and no frame is decoded here; values the header leaves at
  // zero become stereo and 44100 Hz.
  std::uint16_t channels = (*track)->header_channels();
  std::uint32_t rate = (*track)->header_rate();
  auto state = std::make_unique<State>();
  state->track = std::move(*track);
  return StreamDecoder(std::move(state), channels ? channels : 2, rate ? rate : 44100);
}

std::optional<float> StreamDecoder::next_sample() {
  State& s = *state_;
  // A loop, not a single test, because a frame may convert to no samples.
  while (s.read_index >= s.written) {
    if (s.track->next().status != TrackDecoder::Status::Frame) return std::nullopt;
    s.read_index = 0;
    s.written = s.converter.to_s16(s.track->frame(), s.track->skip(), s.buffer, 0);
  }
  // The result lies in [-1, 1): -32768 gives -1.0 and 16384 gives 0.5.
  return static_cast<float>(s.buffer[s.read_index++]) / 32768.0f;
}

std::optional<Duration> StreamDecoder::total_duration() const { return state_->track->stated_duration(); }

SeekResult StreamDecoder::seek(Duration position) {
  auto result = state_->track->seek(position);
  if (result) state_->written = state_->read_index = 0;
  return result;
}

// Works as seek does, but hands the track a time at which to give up waiting for data; if that
// happens, the error is returned and the buffered samples are kept.
SeekResult StreamDecoder::seek_until(Duration position, std::chrono::steady_clock::time_point deadline) {
  auto result = state_->track->seek(position, deadline);
  if (result) state_->written = state_->read_index = 0;
  return result;
}

}  // namespace audio_engine
