#pragma once
// Catalogue streaming of an artist or a song, and what it is made of: the
// matching of a free-text request to an iTunes song or artist, the song
// searches it sends several at a time, iTunes previews of the matched artist
// led by a full-length Audius copy when one is found quickly, and the Audius
// search when that fails. Also the options and waits every streaming stage
// shares (online/streaming.hpp, radio/genre_station.hpp).
//
// Every stage runs on the caller's thread and blocks; the stages that ask
// several hosts at once start one detached worker thread per item. Each
// worker sends exactly one message on an unbounded channel and ends; the
// stage waits with a deadline and drops its receiving end when it is done.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio_engine/channel.hpp"
#include "audio_engine/handle.hpp"
#include "audio_engine/player.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "desktop/core/track_ref.hpp"

namespace desktop {

// ---- what the streaming stages share ----

// The waits of the stages, one place so that tests can shorten them.
struct StreamingTimings {
  std::chrono::milliseconds list_deadline{6000};    // the list player's whole wait
  std::chrono::milliseconds list_grace{500};        // each further wait once a stream is known
  std::chrono::milliseconds station_wait{3500};     // each wait for a directory or probe answer
  std::chrono::milliseconds station_probe{3000};    // one station probe, to its head
  std::chrono::milliseconds directory_search{3000}; // one mirror's answer, body included
  std::chrono::milliseconds catalogue_wait{6000};   // each wait for the next iTunes answer
  std::chrono::milliseconds full_length_wait{1200}; // the full-length copy of the leading song
};

// The waits above, or a longer whole wait of the list player for a test
// build's patient run.
StreamingTimings default_streaming_timings();

struct StreamingOptions {
  // Where lists of equal alternatives start (null: the system clock).
  const base::Clock* clock = nullptr;
  StreamingTimings timings = default_streaming_timings();
  // The iTunes cache and request budget (empty: the process's own).
  std::shared_ptr<ItunesClientState> itunes = nullptr;
};

// The client of the catalogue services: its HTTP client and the Audius
// stream-address memory. Workers keep their own reference.
using CatalogueClient = std::shared_ptr<AudiusClient>;

// ---- catalogue streaming of an artist or song ----

inline constexpr std::size_t kCatalogueSelectionLimit = 20;

// What catalogue streaming ends with: played, or the Audius tracks its
// fallback search found (possibly none), for the caller to play.
using CatalogueStreamOutcome = std::variant<audio_engine::VoiceContext, std::vector<OnlineTrack>>;

// Matches the request in the iTunes catalogue and plays up to 20 songs of
// that artist as previews in one new play context, led by the matched song
// (or its studio version) when the request named a song, and by a full-length
// Audius copy of the leading song when one is found within 1.2 s. When the
// match or the play fails, searches Audius for the request instead.
base::Result<CatalogueStreamOutcome> stream_catalogue_match(const CatalogueClient& client,
                                                            const audio_engine::EngineHandle& engine,
                                                            std::string_view request,
                                                            const StreamingOptions& options = {});

// Logs why, then searches Audius for the request (24 tracks); an empty answer
// for a request with a lower-case Russian letter is searched again as its
// transliteration, then without its spaces. Only the first search's error is
// an error.
base::Result<std::vector<OnlineTrack>> search_audius_fallback(const AudiusClient& client, std::string_view request,
                                                              std::string_view failure);

// ---- the full-length copy of a song on Audius ----

struct FullLengthCopy {
  OnlineTrack track;
  std::string stream_url;
};

// Starts one thread that searches Audius (8 results) for the song's artist
// and stripped title, takes the first result whose artist and stripped title
// have the same compact keys, resolves its stream and sends one message: the
// copy, or none when anything fails. Returns at once.
audio_engine::mpsc::Receiver<std::optional<FullLengthCopy>> start_full_length_lookup(const CatalogueClient& client,
                                                                                      const ItunesSong& song);

// ---- catalogue matching ----

struct CatalogueMatch {
  ItunesSong track;
  float score = 0;
  // The request names only an artist; `track` is one of the artist's songs.
  bool artist_only = false;
  // The artist's songs, when the match came from looking the artist up.
  std::optional<std::vector<ItunesSong>> artist_tracks;
};

// The iTunes song, or the artist, a request names, in up to three stages:
// the whole request and its transliterations; the request cut into leading
// artist words (up to three) and trailing title words, the artists found
// looked up with all their songs; one search per artist found with the title
// words. At most 13 catalogue requests. Fails with "no confident catalogue
// match for "<request>"".
base::Result<CatalogueMatch> match_catalogue_tracks(const CatalogueClient& client, std::string_view request,
                                                    const StreamingOptions& options = {});

// ---- iTunes song searches ----

inline constexpr std::string_view kSongSearchLimit = "15";

// One song search for the term as given, in the "ru" store when it holds a
// Cyrillic code point (U+0400..U+04FF), else in "us"; 15 results at most.
base::Result<std::vector<ItunesSong>> itunes_search_songs(const AudiusClient& client, std::string_view term,
                                                          ItunesClientState& state = itunes_client_state());

// A search of catalogue matching. `split` none: the whole request or one of
// its variants; else the position of the way of cutting it.
struct CatalogueRequest {
  std::optional<std::uint64_t> split;
  std::string term;
};

struct CatalogueReply {
  std::optional<std::uint64_t> split;
  std::string term;
  std::vector<ItunesSong> songs;
};

// Every request's search on a thread of its own, all at once; the answers
// that came without error, each within 6 s of the one before, in request
// order. A failed search writes "[catalog] "<term>": <error>".
std::vector<CatalogueReply> run_catalogue_requests(const CatalogueClient& client,
                                                   std::vector<CatalogueRequest> requests,
                                                   const StreamingOptions& options = {});

// The message of a song-search worker: what it was given, and the songs or
// the search's error.
struct SongSearchReply {
  std::string term;
  std::uint64_t position = 0;
  std::uint64_t tag = 0;
  base::Result<std::vector<ItunesSong>> result;
};

// The body of a song-search thread: one search, one message.
void run_song_search_worker(std::string term, std::uint64_t position, std::uint64_t tag, CatalogueClient client,
                            std::shared_ptr<ItunesClientState> state,
                            audio_engine::mpsc::Sender<SongSearchReply> sender);

// ---- artist names in more than one script ----

// The text as given, then (when it holds a lower-case Russian letter) its
// transliteration, then that without spaces unless it repeats one of the two.
std::vector<std::string> catalogue_query_variants(std::string_view text);

// The best bigram similarity, in 0..1, between the wanted key (already a
// phonetic_key) and the key of the whole credit or of any of its artists.
float score_artist_match(std::string_view wanted_key, std::string_view credit);

}  // namespace desktop
