#pragma once
// Internet radio: an endless HTTP body of MP3 or AAC, read by a thread of its
// own and handed over in chunks, decoded packet by packet on the thread that
// plays it. A station can never seek.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/backend/reader.hpp"
#include "base/result.hpp"

namespace audio_engine {

inline constexpr std::size_t kLiveChunkSize = 16384;
// At most 1 MiB of a station waits between its reader and the decoder.
inline constexpr std::size_t kLiveChannelCapacity = 64;

struct LiveSettings {
  std::chrono::milliseconds connect_timeout{8000};
  // "радио не отвечает" when the station sends nothing for this long at first.
  std::chrono::milliseconds first_chunk_wait{10000};
  // "радио давно не присылает данные" when a read waits this long.
  std::chrono::milliseconds read_stall{15000};
};

// "aac" when the URL holds ".aac" or "aacp" anywhere (case matters), else
// "mp3". Only a hint: the probe decides by content.
std::string_view live_codec_hint(std::string_view url);

// The probe's hint for a station: the container its answer's Content-Type
// names, else the one its address suggests (live_codec_hint).
std::string_view live_format_hint(std::string_view url, std::optional<std::string_view> content_type);

// A connected station: its body as it arrives, and the Content-Type its
// answer gave.
struct LiveConnection {
  std::unique_ptr<ByteReader> body;
  std::optional<std::string> content_type;
};

// Starts the station's reader thread and waits for its first chunk. The body
// cannot seek ("source does not support seeking"); a read that waits too
// long fails with "радио давно не присылает данные", and the end of the body
// is the end of the stream. Dropping the body stops the reader thread.
// Errors: "не удалось подключиться к радио: {}", "радио не отвечает", or the
// first read error's text.
base::Result<LiveConnection> connect_live_station(std::string_view url, const LiveSettings& settings = {});

// A live decoder (no length, not seekable) over a connected station, its
// first packet decoded. Errors: those of `connect_live_station` and the
// decoder's.
base::Result<PacketDecoder> open_live_source(std::string_view url, const LiveSettings& settings = {});

}  // namespace audio_engine
