/*
 * Parses RIFF/WAVE bytes and converts their samples to floats. The header reader walks the chunks
 * until it reaches the data, having checked the format on the way, and returns where the samples
 * lie; the decoder then reads them from the same bytes. Formats with zero channels, rate or bit
 * depth are refused, so callers may divide by these values. The header reader accepts more formats
 * than the decoder, which answers an unsupported one with an empty vector.
 */
#include "voice_core/wav.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace voice_core {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The tail that every standard sub-format GUID shares after its first two
// bytes (the format tag).
constexpr std::array<unsigned char, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian whatever the host's byte order. The caller must have checked that both bytes
// exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

base::Result<WavFormat> read_fmt(std::string_view chunk) {
  if (chunk.size() < 16) return base::fail("fmt chunk too short");
  std::uint16_t tag = u16(chunk, 0);
  WavFormat format{.channels = u16(chunk, 2), .sample_rate = u32(chunk, 4), .bits_per_sample = u16(chunk, 14)};
  const std::uint16_t block_align = u16(chunk, 12);
  if (tag == kFormatExtensible) {
    // 40 bytes are the 16 basic ones, a 2-byte extension size and the 22 bytes of extension it
    // must announce.
    if (chunk.size() < 40 || u16(chunk, 16) < 22) return base::fail("extensible fmt chunk too short");
    if (std::memcmp(chunk.data() + 26, kGuidTail.data(), kGuidTail.size()) != 0) {
      return base::fail("unsupported sub-format");
    }
    // The real format tag is the first two bytes of the sub-format GUID, whose other 14 were
    // compared above.
    tag = u16(chunk, 24);
  }
  if (tag != kFormatPcm && tag != kFormatFloat) return base::fail("unsupported format");
  format.is_float = tag == kFormatFloat;
  if (format.channels == 0) return base::fail("no channels");
  // A source needs a rate above 0 to be played at all.
  if (format.sample_rate == 0) return base::fail("sample rate 0");
  if (format.bits_per_sample == 0) return base::fail("0 bits per sample");
  // Bits are rounded up to whole bytes: stereo at 16 bits gives 2 * 2 = 4, and 12 bits also take 2
  // bytes per sample.
  const std::uint32_t frame = format.channels * ((format.bits_per_sample + 7u) / 8u);
  if (block_align != frame) return base::fail("inconsistent block alignment");
  return format;
}

}  // namespace

base::Result<WavHeader> read_wav_header(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return base::fail("not a RIFF/WAVE file");
  }
  std::optional<WavFormat> format;
  std::size_t at = 12;
  while (true) {
    // `at` stays within the buffer on each round, so this unsigned subtraction cannot wrap.
    if (bytes.size() - at < 8) return base::fail("no data chunk");
    const std::string_view id = bytes.substr(at, 4);
    const std::size_t size = u32(bytes, at + 4);
    at += 8;
    if (id == "data") {
      if (!format) return base::fail("data chunk before the fmt chunk");
      // Not zero, because read_fmt refuses zero channels and zero bits; the remainder below
      // depends on that.
      const std::size_t frame = format->channels * ((format->bits_per_sample + 7u) / 8u);
      if (size % frame != 0) return base::fail("data chunk holds a partial sample frame");
      // The size is passed on as the file declares it, even past the end of the bytes;
      // decode_wav_samples limits it.
      return WavHeader{.format = *format, .data_offset = at, .data_size = size};
    }
    if (bytes.size() - at < size) return base::fail("chunk runs past the end");
    if (id == "fmt ") {
      auto read = read_fmt(bytes.substr(at, size));
      if (!read) return base::fail(read.error());
      format = *read;
    }
    // Chunks are padded to an even length.
    at += size + (size & 1);
    // An odd last chunk without its padding byte fails here, which keeps `at` within the buffer
    // for the next round.
    if (at > bytes.size()) return base::fail("chunk runs past the end");
  }
}

std::vector<float> decode_wav_samples(std::string_view bytes, const WavHeader& header) {
  const auto& f = header.format;
  const std::size_t width = f.bits_per_sample / 8;
  const bool supported = f.is_float ? f.bits_per_sample == 32 : (f.bits_per_sample == 8 || f.bits_per_sample == 16);
  // A 24-bit PCM file, for instance, has a readable header but yields no samples.
  if (!supported || f.bits_per_sample % 8 != 0) return {};
  const std::size_t end = std::min(bytes.size(), header.data_offset + header.data_size);
  // The inner minimum keeps the subtraction from wrapping when the data would start past the end.
  // Bytes that do not fill a sample are dropped: 7 bytes at width 2 give 3 samples.
  const std::size_t count = (end - std::min(end, header.data_offset)) / width;
  std::vector<float> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header.data_offset + i * width;
    if (f.is_float) {
      const std::uint32_t raw = u32(bytes, at);
      float value;
      // The bits are copied, not converted: the four bytes already are a 32-bit float.
      std::memcpy(&value, &raw, sizeof value);
      samples.push_back(value);
    } else if (width == 2) {
      // -32768 becomes exactly -1 and 32767 lands just below 1.
      samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(bytes, at))) / 32768.0f);
    } else {
      // Unsigned with 128 as silence; scaled by its own range so that such a
      // reply plays at its level.
      samples.push_back((static_cast<float>(static_cast<unsigned char>(bytes[at])) - 128.0f) / 128.0f);
    }
  }
  return samples;
}

}  // namespace voice_core
