// Catalogue streaming of an artist or a song: iTunes previews of the matched
// artist led by the matched song, a full-length Audius copy in front when one
// is found quickly, and the Audius search for the request when that fails.
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "desktop/taste/library_runs.hpp"
#include "catalogue/streaming_parts.hpp"
#include "voice_core/intent.hpp"

namespace desktop {

namespace ae = audio_engine;
using namespace streaming_parts;

// Only list_deadline depends on the kind of run; the other timings keep the defaults of
// StreamingTimings.
StreamingTimings default_streaming_timings() {
  StreamingTimings timings;
  // Past the patient catalogue's own waits for a stream.
  if (patient_test_run()) timings.list_deadline = std::chrono::seconds(30);
  return timings;
}

namespace {

// Results asked for when one known song is wanted. The fallback search asks for more, because its
// list is itself the outcome.
constexpr std::uint32_t kFullLengthSearchLimit = 8;
constexpr std::uint32_t kAudiusSearchLimit = 24;

using FullLengthMessage = std::optional<FullLengthCopy>;

// Runs on a worker thread and takes its arguments by value, since the caller may be gone before it
// ends. A miss or a failure sends an empty message, so the receiver learns of it without waiting
// out its time.
void find_full_length_on_audius(ItunesSong song, CatalogueClient client, ae::mpsc::Sender<FullLengthMessage> sender) {
  const std::string title = strip_title_suffix(song.trackName);
  const std::string artist_key = compact_text_key(song.artistName);
  const std::string title_key = compact_text_key(title);
  FullLengthMessage copy;
  auto results = search_audius(*client, song.artistName + " " + title, kFullLengthSearchLimit);
  if (results) {
    // Artist and title must both be equal once case, punctuation and title suffixes are gone.
    // "Night Drive (Remastered)" and "night drive [HQ]" both become "nightdrive".
    auto match = std::find_if(results->begin(), results->end(), [&](const OnlineTrack& track) {
      return compact_text_key(track.artist) == artist_key && compact_text_key(strip_title_suffix(track.title)) == title_key;
    });
    // Only the first match is tried: a second one is most likely the same upload.
    if (match != results->end()) {
      if (auto stream_url = resolve_audius_stream(*client, *match)) {
        base::log("[catalog] ", "full-length copy on Audius: {} - {}", match->artist, match->title);
        copy = FullLengthCopy{std::move(*match), std::move(*stream_url)};
      }
    }
  }
  (void)sender.send(std::move(copy));
}

// Two songs with the same key count as one song.
std::string song_key(const ItunesSong& song) { return phonetic_key(strip_title_suffix(song.trackName)); }

// Stricter than song_key, since it keeps the spelling and the script. It is the form in which
// find_full_length_on_audius compares titles, so two songs with equal text here can share one
// lookup, provided the artist is the same.
std::string same_song_text(const ItunesSong& song) { return compact_text_key(strip_title_suffix(song.trackName)); }

// The id and the country of the store that returned it; the lookup of the songs uses both.
struct FoundArtist {
  std::uint64_t id = 0;
  std::string country;
};

// The one artist of a shared credit that the request is most like, when the
// iTunes artist search finds that artist under the same key.
std::optional<FoundArtist> artist_of_shared_credit(const CatalogueClient& client, std::string_view request,
                                                   const ItunesSong& matched, ItunesClientState& itunes) {
  // A credit with a single name needs no choice, and the caller goes on with the artist id of the
  // matched track.
  if (split_artist_credit(matched.artistName).size() < 2) return std::nullopt;
  const std::string part = closest_artist_part(request, matched.artistName);
  const std::string key = phonetic_key(part);
  // Calls itunes_request directly, because itunes_tracks would drop artist entries: they are not
  // tracks and have no preview.
  auto artists = itunes_request(client->client, kItunesSearchUrl,
                                {{"term", part}, {"media", "music"}, {"entity", "musicArtist"}, {"limit", "5"}},
                                has_cyrillic(part) ? "ru" : "us", itunes);
  if (!artists) return std::nullopt;
  // The first artist whose key is equal is taken. A merely similar name is not enough; then the
  // artist of the matched track is used.
  for (const ItunesSong& artist : *artists)
    if (phonetic_key(artist.artistName) == key) return FoundArtist{artist.artistId, artist.country};
  return std::nullopt;
}

// Only the size part of the address changes, "100x100bb" to "600x600bb". An address without that
// part comes back unchanged.
std::optional<std::string> large_artwork(const std::optional<std::string>& artwork) {
  if (!artwork) return std::nullopt;
  return base::text::replace_all(*artwork, "100x100bb", "600x600bb");
}

}  // namespace

// Returns at once; the search goes on in the worker, and its single message arrives through the
// receiver.
ae::mpsc::Receiver<std::optional<FullLengthCopy>> start_full_length_lookup(const CatalogueClient& client,
                                                                           const ItunesSong& song) {
  auto [sender, receiver] = ae::mpsc::channel<FullLengthMessage>();
  auto started = start_worker("full-length", [song, client, sender]() mutable {
    find_full_length_on_audius(std::move(song), std::move(client), std::move(sender));
  });
  // The worker was given a copy of the sender, so this one can still answer. The empty message
  // spares the receiver a full wait for a worker that never ran.
  if (!started) (void)sender.send(std::nullopt);
  return std::move(receiver);
}

// Tries the request as given, then in Latin letters, then in Latin letters without spaces, and
// returns the first list that is not empty.
base::Result<std::vector<OnlineTrack>> search_audius_fallback(const AudiusClient& client, std::string_view request,
                                                              std::string_view failure) {
  base::log("[catalog] ", "falling back to Audius search: {}", failure);
  auto found = search_audius(client, request, kAudiusSearchLimit);
  // An error in the first search is final. Errors in the later searches are passed over, and the
  // empty first list is returned in the end.
  if (!found) return found;
  if (!found->empty() || !has_lower_russian_letter(request)) return found;

  const std::string latin = voice_core::transliterate_to_latin(request);
  if (auto retry = search_audius(client, latin, kAudiusSearchLimit); retry && !retry->empty()) {
    base::log("[stream] ", "no results for {}, found {} via transliteration {}", base::text::quoted_debug(request),
              retry->size(), base::text::quoted_debug(latin));
    return retry;
  }
  std::string joined = latin;
  std::erase(joined, ' ');
  // "a b" is tried again as "ab". A single word has no spaces to lose, and the same search would
  // only be repeated.
  if (joined != latin) {
    if (auto retry = search_audius(client, joined, kAudiusSearchLimit); retry && !retry->empty()) {
      base::log("[stream] ", "no results for {} or {}, found {} via {}", base::text::quoted_debug(request),
                base::text::quoted_debug(latin), retry->size(), base::text::quoted_debug(joined));
      return retry;
    }
  }
  return found;
}

// Success has two forms: the engine's reply when entries were handed over for playing, or a list
// of Audius tracks for the caller when the iTunes path gave nothing to play.
base::Result<CatalogueStreamOutcome> stream_catalogue_match(const CatalogueClient& client,
                                                            const ae::EngineHandle& engine, std::string_view request,
                                                            const StreamingOptions& options) {
  auto fall_back = [&](std::string_view failure) -> base::Result<CatalogueStreamOutcome> {
    auto found = search_audius_fallback(*client, request, failure);
    if (!found) return base::fail(found.error());
    return CatalogueStreamOutcome(std::move(*found));
  };

  auto matched = match_catalogue_tracks(client, request, options);
  if (!matched) return fall_back(matched.error());
  CatalogueMatch m = std::move(*matched);
  base::log("[catalog] ", "{} -> {} - {} (score {:.2f}, {})", base::text::quoted_debug(request), m.track.artistName,
            m.track.trackName, m.score, m.artist_only ? "artist" : "song");

  // Asked early, so that the copy is known by the time the previews are.
  std::optional<ae::mpsc::Receiver<FullLengthMessage>> early;
  // A request for an artist has no leading song yet, so its lookup waits until the selection is
  // made.
  if (!m.artist_only) early = start_full_length_lookup(client, m.track);

  const std::shared_ptr<ItunesClientState> itunes = itunes_of(options);
  std::optional<FoundArtist> artist;
  if (m.artist_only) artist = artist_of_shared_credit(client, request, m.track, *itunes);

  std::vector<ItunesSong> songs;
  // An artist picked from a shared credit is looked up by its own id and country, even when the
  // match already brought songs.
  if (artist || !m.artist_tracks) {
    auto looked_up = itunes_lookup_artist_songs(client->client, artist ? artist->id : m.track.artistId,
                                                artist ? artist->country : m.track.country, *itunes);
    if (looked_up) {
      songs = std::move(*looked_up);
    } else {
      // A failed lookup does not end the request. songs stays empty, and the matched track then
      // leads the selection, also for an artist request.
      base::log("[catalog] ", "{}", looked_up.error());
    }
  } else {
    songs = std::move(*m.artist_tracks);
  }

  // The song that leads: the matched one, or its studio version among the
  // artist's songs; none for an artist whose songs are known.
  std::optional<ItunesSong> anchor;
  if (!m.artist_only || songs.empty()) {
    anchor = m.track;
    const std::string wanted = song_key(m.track);
    // If the match is "Night (Live)" and the artist's songs hold both that and "Night", their keys
    // are equal and the plain "Night" leads. Without a song of the same key the matched track
    // stays.
    for (const ItunesSong& song : songs) {
      if (song_key(song) == wanted) {
        anchor = find_same_title(song, songs);
        break;
      }
    }
  }

  std::vector<ItunesSong> selected;
  std::set<std::string> taken;
  // The first song with a key wins, so the order of the passes matters: the lead, then ordinary
  // versions, then alternate ones. "Night (Remix)" gets in only when no "Night" was taken. A title
  // without letters or digits has an empty key and is left out.
  auto take = [&](const ItunesSong& song) {
    if (selected.size() >= kCatalogueSelectionLimit) return;
    std::string key = song_key(song);
    if (key.empty() || !taken.insert(std::move(key)).second) return;
    selected.push_back(song);
  };
  if (anchor) take(*anchor);
  for (const ItunesSong& song : songs)
    if (!is_alternate_version(song.trackName)) take(song);
  for (const ItunesSong& song : songs)
    if (is_alternate_version(song.trackName)) take(song);
  if (selected.empty()) return fall_back("the matched artist has no playable songs");

  // The early lookup serves only if the lead is still the song it was started for. Otherwise a new
  // one starts for the actual lead, and the early answer goes unread.
  ae::mpsc::Receiver<FullLengthMessage> lookup =
      early && same_song_text(selected.front()) == same_song_text(m.track)
          ? std::move(*early)
          : start_full_length_lookup(client, selected.front());
  FullLengthMessage copy;
  // Waits no longer than full_length_wait. A timeout, a closed channel and an empty message all
  // leave copy empty, and playback starts with the preview.
  if (std::optional<FullLengthMessage> message;
      lookup.recv_for(options.timings.full_length_wait, message) == ae::mpsc::RecvStatus::Value) {
    copy = std::move(*message);
  }

  ae::EntryList entries;
  if (copy) {
    entries.push_back({new_engine_track(copy->track.title, copy->track.artist, copy->track.genre, copy->track.artwork_url),
                       audius_stream_source(copy->stream_url)});
  }
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const ItunesSong& song = selected[i];
    if (i == 0 && copy) continue;  // the full-length copy stands for it
    // A song without a preview address has nothing to play. It has still used a place in the
    // selection.
    if (!song.previewUrl) continue;
    entries.push_back({new_engine_track(fmt::format("{} (превью)", song.trackName), song.artistName,
                                        song.primaryGenreName.value_or(""), large_artwork(song.artworkUrl100)),
                       ae::PlaybackSource{ae::PlaybackSource::HttpBuffered{*song.previewUrl}}});
  }
  auto reply = ae::request_play_entries(engine, std::move(entries));
  // When the engine refuses the entries, the request still ends in an Audius search and not
  // directly in an error.
  if (!reply) return fall_back(reply.error());
  return CatalogueStreamOutcome(std::move(*reply));
}

}  // namespace desktop
