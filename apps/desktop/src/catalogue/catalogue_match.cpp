// Catalogue matching of a free-text request to an iTunes song or artist, and
// the song searches it sends several at a time.
#include <algorithm>
#include <compare>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "catalogue/parallel.hpp"
#include "desktop/catalogue/catalogue_streaming.hpp"
#include "catalogue/streaming_parts.hpp"

namespace desktop {

namespace ae = audio_engine;
using namespace streaming_parts;

// ---- the song searches ----

base::Result<std::vector<ItunesSong>> itunes_search_songs(const AudiusClient& client, std::string_view term,
                                                          ItunesClientState& state) {
  // The storefront follows the script of the term: Cyrillic searches the Russian store, other
  // terms the American one.
  return itunes_tracks(client.client, kItunesSearchUrl,
                       {{"term", std::string(term)},
                        {"media", "music"},
                        {"entity", "song"},
                        {"limit", std::string(kSongSearchLimit)}},
                       has_cyrillic(term) ? "ru" : "us", state);
}

namespace {

// Answers arrive in the order the workers finish, so each carries the index of its request for
// sorting afterwards.
struct SearchMessage {
  CatalogueRequest request;
  std::size_t position = 0;
  base::Result<std::vector<ItunesSong>> songs;
};

// The worker owns or shares whatever it uses, because the collecting side may stop waiting and
// return while the search is still running.
void run_catalogue_search_worker(CatalogueRequest request, std::size_t position, CatalogueClient client,
                                 std::shared_ptr<ItunesClientState> state, ae::mpsc::Sender<SearchMessage> sender) {
  auto songs = itunes_search_songs(*client, request.term, *state);
  (void)sender.send(SearchMessage{std::move(request), position, std::move(songs)});
}

}  // namespace

// Returns the successful answers in the order of the requests. Failed ones are logged and left
// out, and answers that come after the wait has run out are missing too, so the result may be
// shorter than the input.
std::vector<CatalogueReply> run_catalogue_requests(const CatalogueClient& client,
                                                   std::vector<CatalogueRequest> requests,
                                                   const StreamingOptions& options) {
  // One state serves the whole batch, shared with the workers so that it lasts as long as the
  // slowest of them.
  const std::shared_ptr<ItunesClientState> state = itunes_of(options);
  auto [sender, receiver] = ae::mpsc::channel<SearchMessage>();
  for (std::size_t position = 0; position < requests.size(); ++position) {
    auto started =
        start_worker("itunes-search", [request = requests[position], position, client, state, sender]() mutable {
          run_catalogue_search_worker(std::move(request), position, std::move(client), std::move(state),
                                      std::move(sender));
        });
    // A worker that could not start is answered here through the same channel, so its error is
    // logged in the same place as a failed search.
    if (!started) (void)sender.send(SearchMessage{requests[position], position, base::fail(started.error())});
  }
  { auto dropped = std::move(sender); }

  std::vector<SearchMessage> answered;
  // This function's own sender was given up above; from here on only the workers hold one. The
  // loop stops at the first receive without a value. The wait counts anew for each receive, so the
  // whole batch may take longer than catalogue_wait.
  while (true) {
    std::optional<SearchMessage> message;
    if (receiver.recv_for(options.timings.catalogue_wait, message) != ae::mpsc::RecvStatus::Value) break;
    if (!message->songs) {
      base::log("[catalog] ", "{}: {}", base::text::quoted_debug(message->request.term), message->songs.error());
      continue;
    }
    answered.push_back(std::move(*message));
  }
  std::stable_sort(answered.begin(), answered.end(),
                   [](const SearchMessage& a, const SearchMessage& b) { return a.position < b.position; });
  std::vector<CatalogueReply> replies;
  replies.reserve(answered.size());
  for (SearchMessage& m : answered)
    replies.push_back(CatalogueReply{m.request.split, std::move(m.request.term), std::move(*m.songs)});
  return replies;
}

// Position and tag are passed back unchanged with the answer, so that the receiver can tell which
// search it belongs to.
void run_song_search_worker(std::string term, std::uint64_t position, std::uint64_t tag, CatalogueClient client,
                            std::shared_ptr<ItunesClientState> state, ae::mpsc::Sender<SongSearchReply> sender) {
  auto result = itunes_search_songs(*client, term, *state);
  (void)sender.send(SongSearchReply{std::move(term), position, tag, std::move(result)});
}

// ---- catalogue matching ----

namespace {

// The first whole-request reply to reach this score is taken, even if a later one scores higher.
constexpr float kWholePreferred = 0.6f;
// When no reply reaches the preferred score, the best one still has to reach this, or there is no
// whole match.
constexpr float kWholeAtLeast = 0.45f;
// From here a whole match may end the search without trying splits; a lower one is kept as a
// fallback.
constexpr float kConfident = 0.85f;
constexpr float kArtistRanked = 0.6f;
// Small enough to act mostly as a tie-breaker: the eleventh song loses 0.05.
constexpr float kRankStep = 0.005f;
constexpr float kTitleAtLeast = 0.5f;
constexpr float kArtistFilter = 0.6f;
constexpr std::size_t kSplitArtistWords = 3;
// Each artist kept costs a lookup and possibly a further search.
constexpr std::size_t kArtistCandidatesKept = 2;

// A plain less-than is no valid ordering once a NaN occurs, and sorting with it would be
// undefined. strong_order places NaN values too, so the comparators built on this stay consistent.
bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

struct Pick {
  ItunesSong song;
  float score = 0;
  bool artist_only = false;
};

// Judges one reply on its own, as a list with a single entry, so that the caller can compare the
// scores of the variants.
std::optional<Pick> pick_reply(const std::string& term, const std::vector<ItunesSong>& songs) {
  const ItunesQueryResults entry{term, songs};
  std::size_t position = 0;
  auto match = pick_itunes_match(std::span(&entry, 1), position);
  if (!match) return std::nullopt;
  return Pick{std::move(match->song), match->score, match->artist_led};
}

// Scores of 0.5, 0.62 and 0.9 give the 0.62, the first to reach 0.6; scores of 0.5 and 0.55 give
// the 0.55. Earlier variants are preferred in this way as long as they are good enough.
std::optional<Pick> pick_whole_query_match(const std::vector<CatalogueReply>& replies) {
  std::vector<Pick> picks;
  for (const CatalogueReply& reply : replies) {
    // Tests whether a split index is present, not its value, so replies for split 0 are skipped as
    // well.
    if (reply.split) continue;
    if (auto pick = pick_reply(reply.term, reply.songs)) picks.push_back(std::move(*pick));
  }
  if (picks.empty()) return std::nullopt;
  auto chosen = std::find_if(picks.begin(), picks.end(), [](const Pick& p) { return p.score >= kWholePreferred; });
  if (chosen == picks.end()) {
    chosen = picks.begin();
    for (auto it = picks.begin(); it != picks.end(); ++it)
      if (!total_less(it->score, chosen->score)) chosen = it;  // the later of equal scores
  }
  if (chosen->score < kWholeAtLeast) return std::nullopt;
  return std::move(*chosen);
}

std::size_t word_count(std::string_view text) { return base::text::split_whitespace(text).size(); }

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Together the two parts hold the words of the request in order, and neither part is empty.
struct QuerySplit {
  std::string artist_part;
  std::string title_part;
};

// Each request carries the index of its split. Splits without such a variant are left out, so a
// request's place in the list need not equal that index.
std::vector<CatalogueRequest> build_split_requests(const std::vector<QuerySplit>& splits, std::size_t variant) {
  std::vector<CatalogueRequest> requests;
  for (std::size_t p = 0; p < splits.size(); ++p) {
    std::vector<std::string> variants = catalogue_query_variants(splits[p].artist_part);
    if (variant < variants.size()) requests.push_back(CatalogueRequest{p, std::move(variants[variant])});
  }
  return requests;
}

struct RankedArtist {
  float score = 0;
  ItunesSong song;
};

// The artists of an answer that the artist words name, each once, best first;
// later positions count a little less.
std::vector<RankedArtist> rank_artist_candidates(std::string_view artist_words, const std::vector<ItunesSong>& songs) {
  const std::string key = phonetic_key(artist_words);
  // Without a phonetic key there is nothing to compare, so no artist is named.
  if (key.empty()) return {};
  std::vector<RankedArtist> kept;
  std::set<std::uint64_t> ids;
  for (std::size_t j = 0; j < songs.size(); ++j) {
    // The step is taken off before the threshold: a match of 0.62 on the sixth song becomes 0.595
    // and is dropped.
    const float x = score_artist_match(key, songs[j].artistName) - kRankStep * static_cast<float>(j);
    if (x < kArtistRanked) continue;
    // The id is recorded only after the score has passed, so a weak early song does not shut out a
    // better one by the same artist. Of those that pass, the first is kept.
    if (!ids.insert(songs[j].artistId).second) continue;
    kept.push_back(RankedArtist{x, songs[j]});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const RankedArtist& a, const RankedArtist& b) { return total_less(b.score, a.score); });
  return kept;
}

// title_key must already be a phonetic key. The song's title loses its suffix first, so that an
// addition there does not lower the similarity.
float title_similarity(std::string_view title_key, const ItunesSong& song) {
  return bigram_similarity(title_key, phonetic_key(strip_title_suffix(song.trackName)));
}

struct TitlePick {
  float score = 0;
  ItunesSong song;
};

std::optional<TitlePick> pick_title_match(std::string_view title_words, const std::vector<ItunesSong>& songs) {
  const std::string key = phonetic_key(title_words);
  std::optional<std::size_t> best;
  float best_score = 0;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const float score = title_similarity(key, songs[i]);
    if (score < kTitleAtLeast) continue;
    // Strictly greater, so of equal scores the earliest song stays.
    if (!best || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  // The score belongs to the best match, but the song returned is the one find_same_title picks
  // for it from the same list.
  return TitlePick{best_score, find_same_title(songs[*best], songs)};
}

// The two parts come from the split that gave this artist its best score. They must stay together,
// because the title is later matched against the words left over by that split.
struct ArtistCandidate {
  ItunesSong track;
  std::string artist_part;
  float score = 0;
  std::string title_part;
};

std::string no_match(std::string_view request) {
  return fmt::format("no confident catalogue match for {}", base::text::quoted_debug(request));
}

}  // namespace

// Works from cheap to costly: the whole request, then splits into artist and title, then a search
// per artist. An early return needs a confident whole match or a title match; otherwise the weaker
// whole match and then the best artist serve as fallbacks, and an error is returned only when both
// are missing.
base::Result<CatalogueMatch> match_catalogue_tracks(const CatalogueClient& client, std::string_view request,
                                                    const StreamingOptions& options) {
  // Stage 1: the whole request, as typed and transliterated.
  std::vector<CatalogueReply> replies;
  // Replies pile up over the batches, so a later pick sees the earlier answers again along with
  // the new ones.
  auto send = [&](std::vector<CatalogueRequest> requests) {
    for (CatalogueReply& reply : run_catalogue_requests(client, std::move(requests), options))
      replies.push_back(std::move(reply));
  };
  const std::vector<std::string> variants = catalogue_query_variants(request);
  std::vector<CatalogueRequest> first_batch;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, variants.size()); ++i)
    first_batch.push_back(CatalogueRequest{std::nullopt, variants[i]});
  send(std::move(first_batch));
  std::optional<Pick> whole = pick_whole_query_match(replies);
  // The third variant is sent only when the first two gave no acceptable match, which saves a
  // request in the usual case.
  if (!whole && variants.size() > 2) {
    send({CatalogueRequest{std::nullopt, variants[2]}});
    whole = pick_whole_query_match(replies);
  }
  if (whole && whole->score >= kConfident) {
    if (!whole->artist_only) return CatalogueMatch{whole->song, whole->score, false, std::nullopt};
    // An artist that covers only part of the request: the rest may name a song.
    std::size_t artist_words = 0;
    // A credit may name several artists; the longest single name counts. For a one-word name, a
    // one-word request returns the artist here, while a request of two words goes on to the
    // splits.
    for (const std::string& part : split_artist_credit(whole->song.artistName))
      artist_words = std::max(artist_words, word_count(part));
    if (word_count(request) <= artist_words) return CatalogueMatch{whole->song, whole->score, true, std::nullopt};
  }

  // Stage 2: leading artist words, trailing title words.
  const std::vector<std::string_view> words = base::text::split_whitespace(request);
  std::vector<QuerySplit> splits;
  // At least one word is left for the title, so a one-word request has no splits. The request a b
  // c d gives a + b c d, a b + c d, and a b c + d.
  for (std::size_t k = 1; k < words.size() && k <= kSplitArtistWords; ++k) {
    const std::span<const std::string_view> all(words);
    splits.push_back(QuerySplit{join_words(all.first(k)), join_words(all.subspan(k))});
  }
  send(build_split_requests(splits, 0));
  // The pointers lead into replies, which may move its elements when a batch is added, so they
  // must not be kept across a call of send.
  auto split_replies = [&](std::size_t p) {
    std::vector<const CatalogueReply*> out;
    // An empty split does not equal any index, so replies to the whole request stay out.
    for (const CatalogueReply& reply : replies)
      if (reply.split == p) out.push_back(&reply);
    return out;
  };
  bool usable = false;
  for (std::size_t p = 0; p < splits.size() && !usable; ++p)
    for (const CatalogueReply* reply : split_replies(p))
      if (!rank_artist_candidates(splits[p].artist_part, reply->songs).empty()) {
        usable = true;
        // Leaves only the inner loop; the outer one stops through its own condition.
        break;
      }
  // The second spelling of the splits costs another batch, so it is sent only when the first named
  // no artist and the request has lower-case Russian letters.
  if (!usable && has_lower_russian_letter(request)) send(build_split_requests(splits, 1));

  std::vector<ArtistCandidate> candidates;
  for (std::size_t p = 0; p < splits.size(); ++p) {
    for (const CatalogueReply* reply : split_replies(p)) {
      for (RankedArtist& ranked : rank_artist_candidates(splits[p].artist_part, reply->songs)) {
        // The same artist may turn up under several splits and is kept once, with its best score.
        // On a tie the earlier split stays, the one with fewer artist words.
        auto same = std::find_if(candidates.begin(), candidates.end(), [&](const ArtistCandidate& c) {
          return c.track.artistId == ranked.song.artistId;
        });
        if (same == candidates.end()) {
          candidates.push_back({std::move(ranked.song), splits[p].artist_part, ranked.score, splits[p].title_part});
        } else if (total_less(same->score, ranked.score)) {
          *same = {std::move(ranked.song), splits[p].artist_part, ranked.score, splits[p].title_part};
        }
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ArtistCandidate& a, const ArtistCandidate& b) { return total_less(b.score, a.score); });
  if (candidates.size() > kArtistCandidatesKept) candidates.resize(kArtistCandidatesKept);

  const std::shared_ptr<ItunesClientState> itunes = itunes_of(options);
  std::vector<std::function<std::vector<ItunesSong>()>> jobs;
  for (const ArtistCandidate& c : candidates) {
    // Captured by value, because the job runs on another thread. The country comes from the song
    // that was found, so the lookup asks the same store.
    jobs.push_back([client, itunes, id = c.track.artistId, country = c.track.country] {
      auto songs = itunes_lookup_artist_songs(client->client, id, country, *itunes);
      return songs ? std::move(*songs) : std::vector<ItunesSong>();
    });
  }
  // A failed lookup is entered as an empty list. Each candidate must have its entry, since lookups
  // are read by the candidate's index below.
  std::vector<std::vector<ItunesSong>> lookups;
  for (auto& songs : run_in_parallel<std::vector<ItunesSong>>("artist-lookup", std::move(jobs)))
    lookups.push_back(songs ? std::move(*songs) : std::vector<ItunesSong>());
  // The candidates stand best first, and the first with a fitting title wins, even if a later one
  // would fit better. A title score of 0.7 and an artist score of 0.9 give 0.8.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto title = pick_title_match(candidates[i].title_part, lookups[i]))
      return CatalogueMatch{std::move(title->song), (title->score + candidates[i].score) * 0.5f, false, lookups[i]};
  }

  // Stage 3: each artist's name and the title words searched together.
  if (!candidates.empty()) {
    auto [sender, receiver] = ae::mpsc::channel<SongSearchReply>();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const ArtistCandidate& c = candidates[i];
      std::string term = closest_artist_part(c.artist_part, c.track.artistName) + " " + c.title_part;
      // The term is copied into the worker, because the failure branch below still needs it for
      // its message.
      auto started = start_worker("itunes-search", [term, i, client, itunes, sender]() mutable {
        run_song_search_worker(std::move(term), i, i, std::move(client), std::move(itunes), std::move(sender));
      });
      if (!started) (void)sender.send(SongSearchReply{std::move(term), i, i, base::fail(started.error())});
    }
    { auto dropped = std::move(sender); }
    std::vector<SongSearchReply> retained;
    while (true) {
      std::optional<SongSearchReply> reply;
      if (receiver.recv_for(options.timings.catalogue_wait, reply) != ae::mpsc::RecvStatus::Value) break;
      if (!reply->result) {
        base::log("[catalog] ", "{}: {}", base::text::quoted_debug(reply->term), reply->result.error());
        continue;
      }
      retained.push_back(std::move(*reply));
    }
    // Puts the answers back in candidate order, so the better artist is tried first whichever
    // search finished sooner.
    std::stable_sort(retained.begin(), retained.end(),
                     [](const SongSearchReply& a, const SongSearchReply& b) { return a.position < b.position; });
    for (const SongSearchReply& reply : retained) {
      const ArtistCandidate& c = candidates.at(reply.position);
      const std::string key = phonetic_key(closest_artist_part(c.artist_part, c.track.artistName));
      // This search is by free text and may return other artists' songs. They are removed before
      // the title is compared, or a song of the same name by someone else could win.
      std::vector<ItunesSong> songs;
      for (const ItunesSong& song : *reply.result)
        if (score_artist_match(key, song.artistName) >= kArtistFilter) songs.push_back(song);
      if (auto title = pick_title_match(c.title_part, songs))
        return CatalogueMatch{std::move(title->song), (title->score + c.score) * 0.5f, false, std::nullopt};
    }
  }

  // Reached with a whole match below the confident score, or with an artist that covers only part
  // of the request and for whose remaining words no song was found.
  if (whole) return CatalogueMatch{std::move(whole->song), whole->score, whole->artist_only, std::nullopt};
  if (!candidates.empty()) {
    base::log("[catalog] ", "{}: found artist {} but no song like {}; playing the artist",
              base::text::quoted_debug(request), candidates[0].track.artistName,
              base::text::quoted_debug(candidates[0].title_part));
    // The best artist stands in for the song, and the songs already looked up for it go along with
    // the match.
    return CatalogueMatch{candidates[0].track, candidates[0].score, true, lookups[0]};
  }
  return base::fail(no_match(request));
}

}  // namespace desktop
