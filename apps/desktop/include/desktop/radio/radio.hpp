#pragma once
// Internet radio from the public station directory: the search of one
// directory mirror for the stations that carry a tag, run as the body of a
// worker thread that answers once on a channel.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/channel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace desktop {

// Two regional servers of the directory, searched at the same time by tag.
inline constexpr std::array<std::string_view, 2> kRadioTagMirrors = {
    "https://de1.api.radio-browser.info",
    "https://nl1.api.radio-browser.info",
};
inline constexpr std::chrono::milliseconds kRadioTagSearchTimeout{3000};

// One station as the directory lists it. A station without one of the four
// texts makes the whole answer unreadable.
struct RadioStation {
  std::string stationuuid;
  std::string name;
  std::string url_resolved;  // the stream address
  std::string codec;
  std::uint32_t bitrate = 0;     // kbit/s
  std::uint8_t lastcheckok = 0;  // 1: the directory's last health test passed
  friend bool operator==(const RadioStation&, const RadioStation&) = default;
};

// The one message of a search: every station listed, in the directory's
// order and unfiltered, or "<base>: <the HTTP client's description>".
using RadioSearchMessage = base::Result<std::vector<RadioStation>>;

// GET "{base}/json/stations/search" with tag, hidebroken "true", order
// "votes", reverse "true" and limit "24", all within `limit` (body
// included). Sends its one message; a receiver that is gone drops it.
void search_radio_by_tag(platform::http::Client client, std::string base, std::string tag,
                         audio_engine::mpsc::Sender<RadioSearchMessage> sender,
                         std::chrono::milliseconds limit = kRadioTagSearchTimeout);

}  // namespace desktop

template <>
struct base::json::Record<desktop::RadioStation> {
  using T = desktop::RadioStation;
  static constexpr std::string_view name = "RadioStation";
  static constexpr bool no_array_form = true;
  static constexpr auto fields = std::tuple{
      field("stationuuid", &T::stationuuid),   field("name", &T::name),
      field("url_resolved", &T::url_resolved), field("codec", &T::codec),
      field("bitrate", &T::bitrate).or_default(), field("lastcheckok", &T::lastcheckok).or_default(),
  };
};
