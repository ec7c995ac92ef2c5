#include "backend/ffmpeg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

namespace audio_engine::ffmpeg {
namespace {

// The containers we read. Anything else is refused even when FFmpeg knows it:
// every demuxer is attack surface, and none of these opens other files.
constexpr const char* kDemuxers = "mp3,aac,mov,mp4,m4a,matroska,webm,ogg,wav,flac,asf";

// Below this probe score FFmpeg has matched only the file-name extension, or
// nearly nothing of the content.
constexpr int kMinProbeScore = AVPROBE_SCORE_RETRY;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void quiet_library_log() {
  // Malformed packets are skipped without a word; FFmpeg would print each.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Nested opens (references to other files, playlists) are never allowed.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Bytes still arriving are probed from the library's smallest size up,
// doubling, to a burst's worth.
constexpr unsigned kFirstProbeSize = 2048;
constexpr unsigned kSteppedProbeSize = 64 * 1024;

// Whether `format` is the container of files named "*.<hint>".
bool format_named(const AVInputFormat* format, std::string_view hint) {
  const std::string name(hint);
  const std::string file = "stream." + name;
  return av_match_name(name.c_str(), format->name) ||
         (format->extensions && av_match_ext(file.c_str(), format->extensions));
}

// The container of the bytes `io` reads, and the probe's score (or its
// error). The library alone waits until one container scores clearly
// (above AVPROBE_SCORE_RETRY) or 1 MiB is in, which for a stream joined
// inside an MP3 frame is about 128 KiB, eight seconds of a station. Bytes
// still arriving are probed in growing steps instead: a container scoring
// clearly wins as before, and so does the hinted one as soon as the content
// agrees with it (for MP3 and AAC: a few frames in a row). A station is
// never probed past the steps; a download the steps leave undecided gets
// the library's whole probe.
int probe_container(AVIOContext* io, const std::string& name, std::optional<std::string_view> hint, Arrival arrival,
                    const AVInputFormat** format) {
  if (arrival != Arrival::AtHand) {
    for (unsigned size = kFirstProbeSize;; size *= 2) {
      // Each step reads again what the last one put back into `io`.
      *format = nullptr;
      int score = av_probe_input_buffer2(io, format, name.c_str(), nullptr, 0, size);
      if (score == AVERROR_INVALIDDATA) score = 0;  // nothing scored yet
      if (score < 0) return score;
      const bool last = size == kSteppedProbeSize;
      const bool agreed = *format && hint && format_named(*format, *hint);
      if (*format && (score > AVPROBE_SCORE_RETRY ||
                      (score >= kMinProbeScore && (agreed || (last && arrival == Arrival::Live)))))
        return score;
      if (last) break;
    }
    *format = nullptr;
    if (arrival == Arrival::Live) return 0;
  }
  return av_probe_input_buffer2(io, format, name.c_str(), nullptr, 0, 0);
}

}  // namespace

int read_callback(void* opaque, std::uint8_t* buf, int size) {
  auto* self = static_cast<TrackDecoder*>(opaque);
  auto n = self->reader_->read(std::span<std::uint8_t>(buf, static_cast<std::size_t>(size)));
  if (!n) {
    self->reader_error_ = n.error();
    // The library may take a failed read for the end of the data and seek
    // to where it got: only this flag tells that the seek gave up.
    if (n.error() == kWaitLimitReached) self->reader_gave_up_ = true;
    return AVERROR(EIO);
  }
  if (*n == 0) return AVERROR_EOF;
  return static_cast<int>(*n);
}

std::int64_t seek_callback(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<TrackDecoder*>(opaque);
  if (whence & AVSEEK_SIZE) {
    auto size = self->reader_->size();
    return size ? static_cast<std::int64_t>(*size) : AVERROR(ENOSYS);
  }
  whence &= ~AVSEEK_FORCE;
  SeekFrom from = whence == SEEK_SET ? SeekFrom::Start : whence == SEEK_CUR ? SeekFrom::Current : SeekFrom::End;
  auto pos = self->reader_->seek(offset, from);
  if (!pos) {
    self->reader_error_ = pos.error();
    return AVERROR(EIO);
  }
  return static_cast<std::int64_t>(*pos);
}

base::Result<std::unique_ptr<TrackDecoder>> TrackDecoder::open(std::unique_ptr<ByteReader> reader,
                                                               std::optional<std::string_view> hint,
                                                               std::size_t buffer_size, Arrival arrival) {
  quiet_library_log();
  std::unique_ptr<TrackDecoder> self(new TrackDecoder());
  bool seekable = reader->seekable();
  self->reader_ = std::move(reader);
  auto unrecognised = [](const std::string& why) { return base::fail("unrecognised audio container: " + why); };

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffer_size));
  if (!buffer) return unrecognised(av_text(AVERROR(ENOMEM)));
  self->io_ = avio_alloc_context(buffer, static_cast<int>(buffer_size), 0, self.get(), &read_callback, nullptr,
                                 seekable ? &seek_callback : nullptr);
  if (!self->io_) {
    av_free(buffer);
    return unrecognised(av_text(AVERROR(ENOMEM)));
  }

  // The probe sees the hint only as the extension of a made-up name.
  std::string probe_name = hint ? fmt::format("stream.{}", *hint) : std::string("stream");
  const AVInputFormat* format = nullptr;
  int score = probe_container(self->io_, probe_name, hint, arrival, &format);
  if (score < 0) return unrecognised(self->reader_error_.empty() ? av_text(score) : self->reader_error_);
  if (!format || score < kMinProbeScore) return unrecognised(av_text(AVERROR_INVALIDDATA));
  if (av_match_list(format->name, kDemuxers, ',') <= 0)
    return unrecognised(fmt::format("{} is not a supported container", format->long_name ? format->long_name : format->name));

  self->format_ = avformat_alloc_context();
  if (!self->format_) return unrecognised(av_text(AVERROR(ENOMEM)));
  self->format_->pb = self->io_;
  self->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  self->format_->io_open = &refuse_io_open;
  // Without it the MP3 demuxer seeks past its index by reading every frame
  // on the way; over a download that waits for the download to get there.
  // Jumping by the table of contents (VBR) or the bit rate (CBR) lands
  // within a frame or so, so local files keep their exact seeks.
  if (self->reader_->fetches_far_bytes() && std::string_view(format->name) == "mp3")
    self->format_->flags |= AVFMT_FLAG_FAST_SEEK;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kDemuxers, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  int err = avformat_open_input(&self->format_, probe_name.c_str(), format, &options);
  av_dict_free(&options);
  if (err < 0) {
    self->format_ = nullptr;  // freed by the failed open
    return unrecognised(self->reader_error_.empty() ? av_text(err) : self->reader_error_);
  }
  if (arrival != Arrival::AtHand) {
    // The stream information is complete once the codec is known: a raw MP3
    // stream states no timestamps, and waiting 50 packets for one is more
    // than a second of a 320 kbit/s download.
    self->format_->max_ts_probe = 1;
    if (arrival == Arrival::Live) self->format_->probesize = kSteppedProbeSize;
  }
  err = avformat_find_stream_info(self->format_, nullptr);
  if (err < 0) return unrecognised(self->reader_error_.empty() ? av_text(err) : self->reader_error_);

  for (unsigned i = 0; i < self->format_->nb_streams; ++i) {
    const AVCodecParameters* par = self->format_->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      self->track_ = static_cast<int>(i);
      break;
    }
  }
  if (self->track_ < 0) return base::fail("no audio track in file");

  const AVStream* stream = self->format_->streams[self->track_];
  const AVCodecParameters* par = stream->codecpar;
  const AVCodec* codec = par->codec_id == AV_CODEC_ID_OPUS ? avcodec_find_decoder_by_name("libopus")
                                                           : avcodec_find_decoder(par->codec_id);
  if (!codec) return base::fail(fmt::format("unsupported codec: no decoder for {}", avcodec_get_name(par->codec_id)));
  self->codec_ = avcodec_alloc_context3(codec);
  if (!self->codec_) return base::fail("unsupported codec: " + av_text(AVERROR(ENOMEM)));
  if ((err = avcodec_parameters_to_context(self->codec_, par)) < 0) return base::fail("unsupported codec: " + av_text(err));
  self->codec_->pkt_timebase = stream->time_base;
  self->codec_->request_sample_fmt = AV_SAMPLE_FMT_FLT;
  if ((err = avcodec_open2(self->codec_, codec, nullptr)) < 0) return base::fail("unsupported codec: " + av_text(err));

  self->packet_ = av_packet_alloc();
  self->frame_ = av_frame_alloc();
  if (!self->packet_ || !self->frame_) return base::fail("unsupported codec: " + av_text(AVERROR(ENOMEM)));
  return self;
}

TrackDecoder::~TrackDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);  // leaves our own I/O context alone
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

std::string TrackDecoder::read_error_text(int err) const { return reader_error_.empty() ? av_text(err) : reader_error_; }

// AVERROR_EOF at the end of the data, 0 for a packet, another error else.
int TrackDecoder::read_packet() {
  int err = av_read_frame(format_, packet_);
  if (err >= 0 || err == AVERROR_EOF) return err;
  // A demuxer that trips over a cut-off last packet has still reached the end.
  if (reader_error_.empty() && avio_feof(io_) && io_->error == 0) return AVERROR_EOF;
  return err;
}

TrackDecoder::Next TrackDecoder::next() {
  for (;;) {
    int err = avcodec_receive_frame(codec_, frame_);
    if (err == 0) {
      skip_ = trim_frame();
      if (skip_ < 0) continue;  // wholly before the seek target
      return {Status::Frame, {}};
    }
    if (err == AVERROR_EOF) return {Status::End, {}};
    if (err == AVERROR_INVALIDDATA) continue;
    if (err != AVERROR(EAGAIN)) return {Status::DecodeError, av_text(err)};
    if (draining_) return {Status::End, {}};

    err = read_packet();
    if (err == AVERROR_EOF) {
      // Frames still held inside the decoder come out before the end.
      avcodec_send_packet(codec_, nullptr);
      draining_ = true;
      continue;
    }
    if (err < 0) return {Status::ReadError, read_error_text(err)};
    if (packet_->stream_index != track_) {
      av_packet_unref(packet_);
      continue;
    }
    err = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (err < 0 && err != AVERROR_INVALIDDATA && err != AVERROR(EAGAIN)) return {Status::DecodeError, av_text(err)};
  }
}

// Leading sample frames of `frame_` that lie before the seek target; -1 when
// the whole frame does.
int TrackDecoder::trim_frame() {
  if (trim_until_ == INT64_MIN) return 0;
  std::int64_t pts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
  if (pts == AV_NOPTS_VALUE || frame_->sample_rate <= 0) {
    trim_until_ = INT64_MIN;
    return 0;
  }
  AVRational tb = format_->streams[track_]->time_base;
  std::int64_t before = av_rescale_q(trim_until_ - pts, tb, AVRational{1, frame_->sample_rate});
  if (before <= 0) {
    trim_until_ = INT64_MIN;
    return 0;
  }
  if (before >= frame_->nb_samples) return -1;
  trim_until_ = INT64_MIN;
  return static_cast<int>(before);
}

SeekResult TrackDecoder::seek(Duration position, std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  if (track_ < 0 || static_cast<unsigned>(track_) >= format_->nb_streams) return seek_not_supported("missing audio track");
  const AVStream* stream = format_->streams[track_];
  std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  std::int64_t target = start + av_rescale_q(position.count(), AVRational{1, 1'000'000'000}, stream->time_base);
  // Codecs such as Opus need some audio before the target to sound right.
  std::int64_t from = target;
  if (stream->codecpar->seek_preroll > 0 && stream->codecpar->sample_rate > 0) {
    from -= av_rescale_q(stream->codecpar->seek_preroll, AVRational{1, stream->codecpar->sample_rate}, stream->time_base);
    from = std::max(from, start);
  }
  reader_error_.clear();
  reader_gave_up_ = false;
  reader_->limit_waits(give_up_at);
  int err = av_seek_frame(format_, track_, from, AVSEEK_FLAG_BACKWARD);
  if (err < 0 && !reader_gave_up_) err = avformat_seek_file(format_, track_, INT64_MIN, from, INT64_MAX, 0);
  reader_->limit_waits(std::nullopt);
  if (reader_gave_up_) {
    io_->error = 0;  // only this seek gave up: the data is still coming
    return std::unexpected(SeekError{SeekError::Kind::TimedOut, std::string(kWaitLimitReached)});
  }
  if (err < 0) return std::unexpected(SeekError{SeekError::Kind::Decoding, "seeking: " + read_error_text(err)});
  avcodec_flush_buffers(codec_);
  draining_ = false;
  trim_until_ = target;
  return {};
}

std::optional<Duration> TrackDecoder::measure_duration() {
  const AVStream* stream = format_->streams[track_];
  std::int64_t first = AV_NOPTS_VALUE;
  std::int64_t end = AV_NOPTS_VALUE;
  while (read_packet() >= 0) {
    if (packet_->stream_index == track_ && packet_->pts != AV_NOPTS_VALUE) {
      if (first == AV_NOPTS_VALUE || packet_->pts < first) first = packet_->pts;
      std::int64_t packet_end = packet_->pts + std::max<std::int64_t>(packet_->duration, 0);
      if (end == AV_NOPTS_VALUE || packet_end > end) end = packet_end;
    }
    av_packet_unref(packet_);
  }
  std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : first;
  if (first == AV_NOPTS_VALUE || end <= start) return std::nullopt;
  return Duration(av_rescale_q(end - start, stream->time_base, AVRational{1, 1'000'000'000}));
}

std::optional<Duration> TrackDecoder::stated_duration() const {
  if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  const AVStream* stream = format_->streams[track_];
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    return Duration(av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1'000'000'000}));
  if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
    return Duration(av_rescale_q(format_->duration, AV_TIME_BASE_Q, AVRational{1, 1'000'000'000}));
  return std::nullopt;
}

std::uint32_t TrackDecoder::header_rate() const {
  int rate = format_->streams[track_]->codecpar->sample_rate;
  return rate > 0 ? static_cast<std::uint32_t>(rate) : 0;
}

std::uint16_t TrackDecoder::header_channels() const {
  int ch = format_->streams[track_]->codecpar->ch_layout.nb_channels;
  return ch > 0 ? static_cast<std::uint16_t>(ch) : 0;
}

std::uint16_t frame_channels(const AVFrame& frame) { return static_cast<std::uint16_t>(frame.ch_layout.nb_channels); }
std::uint32_t frame_rate(const AVFrame& frame) { return static_cast<std::uint32_t>(std::max(frame.sample_rate, 0)); }

Converter::Converter(Converter&& o) noexcept
    : swr_(std::exchange(o.swr_, nullptr)),
      in_format_(o.in_format_),
      out_format_(o.out_format_),
      rate_(o.rate_),
      layout_(std::exchange(o.layout_, AVChannelLayout{})) {}

Converter& Converter::operator=(Converter&& o) noexcept {
  if (this != &o) {
    reset();
    swr_ = std::exchange(o.swr_, nullptr);
    in_format_ = o.in_format_;
    out_format_ = o.out_format_;
    rate_ = o.rate_;
    layout_ = std::exchange(o.layout_, AVChannelLayout{});
  }
  return *this;
}

Converter::~Converter() { reset(); }

void Converter::reset() {
  swr_free(&swr_);
  av_channel_layout_uninit(&layout_);
  in_format_ = out_format_ = AV_SAMPLE_FMT_NONE;
}

bool Converter::configure(const AVFrame& frame, AVSampleFormat out_format) {
  auto in_format = static_cast<AVSampleFormat>(frame.format);
  if (swr_ && in_format == in_format_ && out_format == out_format_ && frame.sample_rate == rate_ &&
      av_channel_layout_compare(&frame.ch_layout, &layout_) == 0)
    return true;
  reset();
  if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) return false;
  // Same layout and rate on both sides: only the sample format changes.
  if (swr_alloc_set_opts2(&swr_, &layout_, out_format, frame.sample_rate, &layout_, in_format, frame.sample_rate, 0,
                          nullptr) < 0 ||
      swr_init(swr_) < 0) {
    reset();
    return false;
  }
  in_format_ = in_format;
  out_format_ = out_format;
  rate_ = frame.sample_rate;
  return true;
}

int Converter::convert(const AVFrame& frame, int skip, AVSampleFormat out_format, std::uint8_t* out) {
  int frames = frame.nb_samples - skip;
  if (frames <= 0 || !configure(frame, out_format)) return 0;
  auto in_format = static_cast<AVSampleFormat>(frame.format);
  int channels = frame.ch_layout.nb_channels;
  int bytes = av_get_bytes_per_sample(in_format);
  const std::uint8_t* in[AV_NUM_DATA_POINTERS * 8] = {};
  int planes = av_sample_fmt_is_planar(in_format) ? channels : 1;
  if (planes > static_cast<int>(std::size(in))) return 0;
  std::size_t offset = static_cast<std::size_t>(skip) * bytes * (planes == 1 ? channels : 1);
  for (int p = 0; p < planes; ++p) in[p] = frame.extended_data[p] + offset;
  int n = swr_convert(swr_, &out, frames, in, frames);
  return std::max(n, 0);
}

template <class T>
std::size_t Converter::write(const AVFrame& frame, int skip, std::vector<T>& out, std::size_t at, AVSampleFormat format) {
  std::size_t channels = static_cast<std::size_t>(std::max(frame.ch_layout.nb_channels, 0));
  std::size_t need = at + static_cast<std::size_t>(std::max(frame.nb_samples, 0)) * channels;
  if (out.size() < need) out.resize(need);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
  return static_cast<std::size_t>(convert(frame, skip, format, dst)) * channels;
}

std::size_t Converter::to_f32(const AVFrame& frame, int skip, std::vector<float>& out, std::size_t at) {
  return write(frame, skip, out, at, AV_SAMPLE_FMT_FLT);
}

std::size_t Converter::to_s16(const AVFrame& frame, int skip, std::vector<std::int16_t>& out, std::size_t at) {
  return write(frame, skip, out, at, AV_SAMPLE_FMT_S16);
}

}  // namespace audio_engine::ffmpeg
