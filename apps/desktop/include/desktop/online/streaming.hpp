#pragma once
// Online streaming for a short request of the voice path, and the pieces it
// is made of: playing the first playable of a few Audius candidates, the
// Audius tracks trending this week, an internet-radio station for a genre,
// iTunes previews of an artist (led by a full-length Audius copy when one is
// found quickly), and the matching of a free-text request to an iTunes song
// or artist.
//
// Every stage runs on the caller's thread and blocks; the stages that ask
// several hosts or candidates at once start one detached worker thread per
// item. Each worker sends exactly one message on an unbounded channel and
// ends; the stage waits for the messages with a deadline renewed before each
// receive and drops its receiving end when it is done, so that late answers
// are lost in the workers' failed sends. Nothing waits for such a thread.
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
#include "desktop/library/library_records.hpp"
#include "desktop/radio/radio.hpp"

namespace desktop {

// ---- what the stages share ----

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

struct StreamingOptions {
  // Where lists of equal alternatives start (null: the system clock).
  const base::Clock* clock = nullptr;
  StreamingTimings timings = {};
  // The iTunes cache and request budget (empty: the process's own).
  std::shared_ptr<ItunesClientState> itunes = nullptr;
};

// The client of the catalogue services: its HTTP client and the Audius
// stream-address memory. Workers keep their own reference.
using CatalogueClient = std::shared_ptr<AudiusClient>;

// Where a list of n equal alternatives starts: the part of the wall-clock
// time below the second, in nanoseconds, modulo n; 0 before 1970 or for
// fewer than two alternatives.
std::size_t clock_rotation(std::size_t n, const base::Clock& clock);

// ---- the online list player ----

inline constexpr std::size_t kOnlineCandidateLimit = 8;

// Plays the first of the candidates, in list order, whose stream resolves
// and which the engine accepts, under a play run of its own that it takes
// before it looks at the list (so even an empty list stops older runs). All
// of the first 8 are resolved at once; the wait ends when the first playable
// one in list order is known, when every worker has answered, or after 6 s,
// and once any stream is known each further wait lasts at most 500 ms. A
// run superseded meanwhile plays nothing and answers the engine's state with
// an empty message. Fails with "no online tracks to play" or "none of the
// online tracks could be played: <title>: <why> | …".
base::Result<audio_engine::VoiceContext> play_online_tracks(const CatalogueClient& client,
                                                            const audio_engine::EngineHandle& engine,
                                                            std::vector<OnlineTrack> candidates,
                                                            const StreamingOptions& options = {});

// Starts one resolved online track now, under the run's guard: the engine
// track comes from its title, artist, genre and artwork, the source is the
// stream address. Also the per-track step of stream lists.
base::Result<audio_engine::VoiceContext> play_stream_track(const audio_engine::EngineHandle& engine,
                                                           const OnlineTrack& track, const std::string& stream_url,
                                                           std::uint64_t run);

// ---- Audius trending ----

// This week's trending tracks (24), for one genre (trimmed; blank means all
// genres) or for all, from the first Audius base that answers whole, the
// second only when the first fails. An empty list is an answer. Fails with
// "Audius catalog failed: <base>: <why> | <base>: <why>".
base::Result<std::vector<OnlineTrack>> fetch_audius_trending(const AudiusClient& client,
                                                             std::optional<std::string_view> genre);

// ---- genre and artist streaming ----

// The genre name of a request that is one of the genre table's phrases:
// trimmed, lower-cased, "-" and "_" read as spaces, then compared whole.
std::optional<std::string_view> genre_for_request(std::string_view request);

// The text catalogue streaming searches for: the Latin name of a well-known
// artist when the trimmed, lower-cased request is one of its Russian forms,
// else the trimmed request as typed.
std::string artist_query_for_request(std::string_view request);

// Plays one of the candidates with play_online_tracks, after leaving out
// those equal (ASCII case folded) to the current track in title and artist,
// and, with `rotate`, starting the list at the clock's rotation. Fails with
// "no streamable online tracks found for <request>" ("trending music" when
// there is no request) when none is left.
base::Result<audio_engine::VoiceContext> play_streaming_candidates(const CatalogueClient& client,
                                                                   const audio_engine::EngineHandle& engine,
                                                                   std::vector<OnlineTrack> candidates, bool rotate,
                                                                   std::optional<std::string_view> request,
                                                                   const StreamingOptions& options = {});

// Music for a short free-text request, or for none. A genre phrase (or no
// request): a radio station of that genre ("music" without a request), else
// the genre's (or all) Audius trending tracks, else an Audius search for the
// genre. A blank request: all trending tracks. Anything else: catalogue
// streaming of the artist or song it names. Answers the engine's reply or an
// error text that the caller logs before its own fallback.
base::Result<audio_engine::VoiceContext> stream_genre_request(const CatalogueClient& client,
                                                              const audio_engine::EngineHandle& engine,
                                                              std::optional<std::string_view> request,
                                                              const StreamingOptions& options = {});

// ---- internet radio for a genre ----

inline constexpr std::size_t kStationProbeLimit = 10;
inline constexpr std::uint32_t kStationMinimumBitrate = 64;

// The directory tag of a label: cut before its first ",", trimmed, lower-cased.
std::string station_tag(std::string_view label);

// A station worth probing: the directory's last check passed, the codec is
// "mp3" (any ASCII case, nothing more), at least 64 kbit/s, and a stream
// address that is not blank.
bool is_healthy_mp3_station(const RadioStation& station);

// Searches both directory mirrors at once for stations tagged with the
// label's tag, takes the first answer that holds healthy MP3 stations,
// probes up to ten of them (from the clock's rotation on) at once, and plays
// the first that answers as the track "<name>" by "Радио" in the label's
// genre. Fails with "radio catalogue unavailable: …" or "no <label> radio
// station started: …".
base::Result<audio_engine::VoiceContext> start_genre_station(const CatalogueClient& client,
                                                             const audio_engine::EngineHandle& engine,
                                                             std::string_view label,
                                                             const StreamingOptions& options = {});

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
