#pragma once
// The WAV reader of the speech output: RIFF/WAVE with a PCM, IEEE-float or
// extensible format chunk. The voice server's replies are read here, and the
// voice cache stores only bodies that pass its header check.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace voice_core {

struct WavFormat {
  bool is_float = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

struct WavHeader {
  WavFormat format;
  std::size_t data_offset = 0;  // where the samples begin
  std::size_t data_size = 0;    // as the data chunk declares it
};

// The header up to the data chunk; an error names what is wrong with it.
base::Result<WavHeader> read_wav_header(std::string_view bytes);

// Every sample as a float, interleaved as in the file: 8-bit unsigned and
// 16-bit integers scaled to -1..1, 32-bit floats as they are. Other widths
// give nothing; samples past the end of the bytes are left out.
std::vector<float> decode_wav_samples(std::string_view bytes, const WavHeader& header);

}  // namespace voice_core
