// The answers of the outside catalogue services. The first byte picks the
// service's reader (see kReaders); the rest is the body as it came. A
// stored form (the charts cache) must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "catalogue/catalogue_answers.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "desktop/catalogue/musicbrainz.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/radio/charts.hpp"
#include "desktop/radio/lyrics.hpp"
#include "desktop/radio/radio.hpp"
#include "fuzz_check.hpp"

namespace {

using desktop::decode_catalogue_answer;

// The slot is static, so it is built on the first call and the same one serves every later run.
// The parser takes over the decoded answer, which is not used again here.
void audius(std::string_view body) {
  static desktop::BlacklistSlot none;
  auto answer = base::json::from_str<desktop::AudiusSearchResponse>(body);
  if (answer) (void)desktop::parse_audius_tracks(std::move(*answer), "https://audius.example", none);
}

void jamendo(std::string_view body) { (void)desktop::parse_jamendo_response(body); }
void commons(std::string_view body) { (void)desktop::parse_commons_response(body); }

void archive_search(std::string_view body) {
  auto found = decode_catalogue_answer<desktop::ArchiveSearch>(body);
  (void)found;
}

// A body that decodes still has to survive the per-file step: each listed file is turned into a
// track under the fixed id "item". An empty list ends the run after decoding.
void archive_item(std::string_view body) {
  auto item = decode_catalogue_answer<desktop::ArchiveItem>(body);
  if (!item) return;
  for (const auto& file : item->files) (void)desktop::archive_item_track(file, "item");
}

// Both shapes are tried on the same body, and a failure of the first does not stop the second.
void funkwhale(std::string_view body) {
  (void)decode_catalogue_answer<desktop::FunkwhaleMatches>(body);
  (void)decode_catalogue_answer<desktop::FunkwhaleTrack>(body);
}

void itunes(std::string_view body) {
  auto answer = base::json::from_str<desktop::ItunesResponse>(body);
  if (!answer) return;
  for (const auto& song : answer->results) (void)desktop::split_artist_credit(song.artistName);
}

void musicbrainz(std::string_view body) {
  auto answer = base::json::from_str<desktop::MusicBrainzResponse>(body);
  if (!answer) return;
  // The loop variable is a non-const reference because each recording is moved into the matcher;
  // the list must not be read after the loop.
  for (auto& recording : answer->recordings)
    (void)desktop::match_musicbrainz_recording("artist title", std::move(recording));
}

void chart_feed(std::string_view body) {
  auto feed = base::json::from_str<desktop::Feed>(body);
  if (!feed) return;
  auto songs = desktop::chart_songs_from_feed(feed->feed.results);
  (void)desktop::online_tracks_from_chart(songs, 50);
}

void charts_cache(std::string_view body) {
  auto charts = base::json::from_str<desktop::ChartMap>(body);
  if (!charts) return;
  const std::string stored = base::json::to_string(*charts);
  auto back = base::json::from_str<desktop::ChartMap>(stored);
  // The first written text is the baseline, so the layout of the input does not matter.
  // has_value() must come first, as it guards the dereference.
  FUZZ_CHECK(back.has_value() && base::json::to_string(*back) == stored);
}

// The three reads are independent: one entry, a list of entries, then the raw body as LRC. There
// is no early return, so a body that is not JSON still reaches the LRC parser.
void lyrics(std::string_view body) {
  auto entry = base::json::from_str<desktop::LrclibEntry>(body);
  if (entry && entry->synced_lyrics) (void)desktop::parse_synced_lyrics(*entry->synced_lyrics);
  (void)base::json::from_str<std::vector<desktop::LrclibEntry>>(body);
  // The LRC text itself, as the service may send anything in it.
  (void)desktop::parse_synced_lyrics(body);
}

void radio_directory(std::string_view body) {
  auto raw = base::json::from_str<std::vector<desktop::RawStation>>(body);
  if (raw) (void)desktop::filter_radio_stations(std::move(*raw));
  (void)base::json::from_str<std::vector<desktop::RadioStation>>(body);
}

// The position in this table is the selector: with 12 readers, byte 21 gives 21 % 12 = 9,
// charts_cache. Reordering or inserting entries makes saved inputs run a different reader.
constexpr void (*kReaders[])(std::string_view) = {
    audius, jamendo, commons, archive_search, archive_item, funkwhale,
    itunes, musicbrainz, chart_feed, charts_cache, lyrics, radio_directory,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector to read, and size - 1 would wrap around to a huge
  // length. A single byte is fine and gives an empty body.
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReaders[data[0] % std::size(kReaders)](body);
  return 0;
}
