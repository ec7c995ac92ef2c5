// Album and playlist links: the readers of the music services' pages and
// answers, the flat playlist listing of yt-dlp, and the link importer that
// picks one of them by the link's host.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "desktop/core/ytdlp_runner.hpp"
#include "desktop/imports/import_links.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/vk_import.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace text = base::text;
namespace http = platform::http;
using base::json::Value;

namespace {

constexpr std::string_view kSpotifyUriPrefix = "spotify:";
// The same kinds are accepted in a pasted URI and in the path of a web link.
constexpr std::array<std::string_view, 3> kSpotifyKinds = {"album", "track", "playlist"};
// Searched for as plain text, so spacing, quotes and the order of the attributes must match the
// page exactly; otherwise the page counts as having no list.
constexpr std::string_view kSpotifyDataStart = R"(<script id="__NEXT_DATA__" type="application/json">)";
constexpr std::string_view kAppleDataStart = R"(<script type="application/ld+json">)";
constexpr std::string_view kScriptEnd = "</script>";

// Written in lower case and compared with whole words. "m/v" is the reason a slash counts as part
// of a word in has_noise_word.
constexpr std::array<std::string_view, 15> kLinkNoiseWords = {
    "hd",     "4k",       "mv",         "m/v",      "clip",        "video", "lyric", "audio",
    "lyrics", "oficial",  "official",   "клип",     "visualizer",  "премьера", "официальный"};

bool is_spotify_kind(std::string_view s) {
  return std::find(kSpotifyKinds.begin(), kSpotifyKinds.end(), s) != kSpotifyKinds.end();
}

// The text after the first "://", up to a second one.
std::string_view after_scheme(std::string_view link) {
  const std::size_t start = link.find("://");
  std::string_view rest = start == std::string_view::npos ? link : link.substr(start + 3);
  if (const std::size_t second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
  return rest;
}

// Gives the first match, so a later segment of the same name is not seen.
std::optional<std::size_t> index_of(const std::vector<std::string>& segments, std::string_view wanted) {
  auto found = std::find(segments.begin(), segments.end(), wanted);
  if (found == segments.end()) return std::nullopt;
  return static_cast<std::size_t>(found - segments.begin());
}

// The segment after the first `wanted`, ready for an address; none when
// there is no such segment or it is a dot segment.
std::optional<std::string> encoded_after(const std::vector<std::string>& segments, std::string_view wanted) {
  auto at = index_of(segments, wanted);
  if (!at || *at + 1 >= segments.size()) return std::nullopt;
  return encode_link_segment(segments[*at + 1]);
}

const std::string* string_of(const Value& v) { return v.as_string(); }

// Covers a missing value as well as one of another type, such as a number: both give the fallback.
std::string string_or(const Value& v, std::string_view fallback) {
  const std::string* s = v.as_string();
  return s ? *s : std::string(fallback);
}

// The JSON of the script element a page opens with `start`, or the
// reader's text for a missing element, an unclosed one, or bad JSON.
struct EmbeddedTexts {
  std::string_view missing;
  std::string_view unclosed;
  std::string_view unreadable;  // "{}" holds the JSON reader's description
};
// Only the first element that opens with `start` is read. The three failures keep separate texts,
// because a missing element can mean a private list while the other two mean the page could not be
// understood.
base::Result<Value> embedded_json(std::string_view page, std::string_view start, const EmbeddedTexts& texts) {
  const std::size_t at = page.find(start);
  if (at == std::string_view::npos) return base::fail(std::string(texts.missing));
  const std::size_t from = at + start.size();
  const std::size_t end = page.find(kScriptEnd, from);
  if (end == std::string_view::npos) return base::fail(std::string(texts.unclosed));
  auto data = base::json::parse(page.substr(from, end - from));
  // The format text is chosen by the caller at run time, hence fmt::runtime, which gives up the
  // compile-time check: the text must keep its one placeholder.
  if (!data) return base::fail(fmt::format(fmt::runtime(texts.unreadable), data.error()));
  return data;
}

// Splits the group into lowercased words and looks each one up whole. "Official Video" is noise by
// its first word, while "Audiophile mix" is not, since "audiophile" is not "audio".
bool has_noise_word(std::string_view group) {
  const std::string lower = text::to_lowercase(group);
  std::string word;
  // Clears the word as it checks it, so the next one starts empty.
  auto check = [&] {
    const bool noise = std::find(kLinkNoiseWords.begin(), kLinkNoiseWords.end(), word) != kLinkNoiseWords.end();
    word.clear();
    return noise;
  };
  for (char32_t c : text::code_points(lower)) {
    if (c == U'/' || text::is_alphanumeric(c)) {
      text::append_utf8(word, c);
    } else if (!word.empty() && check()) {
      return true;
    }
  }
  // The last word has no separator after it and is checked here.
  return !word.empty() && check();
}

// A channel name without the suffixes the video site adds to artists.
std::string channel_artist(std::string_view channel) {
  // The endings are removed from the outside in: "NameVEVO - Topic" first loses its 8 bytes of " -
  // Topic", then the 4 of "VEVO", leaving "Name".
  std::string_view a = text::trim(channel);
  while (a.ends_with(" - Topic")) a.remove_suffix(8);
  while (a.ends_with("VEVO")) a.remove_suffix(4);
  return std::string(text::trim(a));
}

}  // namespace

// ---- link parts ----

std::string link_host(std::string_view link) {
  const std::string_view rest = after_scheme(link);
  std::string host = text::to_lowercase(rest.substr(0, rest.find('/')));
  std::string_view h = host;
  while (h.starts_with("www.")) h.remove_prefix(4);
  return std::string(h);
}

std::vector<std::string> link_path_segments(std::string_view link) {
  std::string_view rest = after_scheme(link);
  const std::size_t slash = rest.find('/');
  // A link with nothing after its host has no segments.
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash + 1);
  // The query and fragment are cut off before splitting, so a slash inside them does not make a
  // segment.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string> segments;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    std::string_view piece = rest.substr(0, end);
    // Doubled and trailing slashes leave empty pieces, which are dropped: "a//b/" gives "a" and
    // "b".
    if (!piece.empty()) segments.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return segments;
}

// The 22 ASCII letters or digits also mean that an accepted id can be put into an address without
// escaping.
bool is_spotify_id(std::string_view s) {
  return s.size() == 22 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

std::optional<std::string> encode_link_segment(std::string_view segment) {
  // Dot segments are looked for in the decoded text, because a URL parser treats "%2e%2e" like
  // ".." and would climb out of the intended path.
  const std::string decoded = platform::percent_decode(segment);
  if (decoded == "." || decoded == "..") return std::nullopt;
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  // Escapes already in the link are kept as they are, so nothing is encoded twice: "a b%20c"
  // becomes "a%20b%20c".
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // A percent sign counts as an escape only with two hex digits after it. In "50%" it is a plain
    // character and becomes "50%25".
    const bool escape = c == '%' && i + 2 < segment.size() && hex(segment[i + 1]) && hex(segment[i + 2]);
    if (unreserved || escape) {
      out += c;
    } else {
      // Works byte by byte, so a two-byte letter gives two escapes. The cast keeps bytes above
      // 0x7F from being formatted as negative numbers.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// ---- fetching ----

base::Result<std::string> fetch_import_page(const std::string& url, std::size_t max_bytes) {
  // A client of its own per request: nothing is shared between imports.
  const http::Client client(http::ClientOptions{
      .user_agent = std::string(kImportBrowserAgent),
      .timeouts = {.head = kImportFetchTimeLimit, .body = kImportFetchTimeLimit},
  });
  http::Request request;
  request.url = url;
  // Bounds how much of the answer is accepted, so a huge page is not read into memory whole.
  request.max_body_size = max_bytes;
  auto response = client.send(request);
  if (!response) return base::fail(fmt::format(fmt::runtime(kLinkOpenFailed), response.error()));
  // A status of 400 to 599 is reported with the same text as a failed connection, so callers
  // handle a single kind of error.
  if (response->status >= 400 && response->status <= 599) {
    return base::fail(fmt::format(fmt::runtime(kLinkOpenFailed), http_status_error_text(response->status)));
  }
  // Bytes that are not valid UTF-8 are replaced instead of failing the whole import over one
  // broken character.
  return text::from_utf8_lossy(response->body);
}

// The two failures read differently to the user: either the address could not be opened, or it
// answered with something that is not JSON.
base::Result<Value> fetch_service_json(const std::string& url) {
  auto page = fetch_import_page(url);
  if (!page) return base::fail(std::move(page.error()));
  auto value = base::json::parse(*page);
  if (!value) return base::fail(fmt::format(fmt::runtime(kServiceAnswerUnexpected), value.error()));
  return std::move(*value);
}

// Anything but an array gives an empty string, and items without a text name are passed over.
std::string join_artist_names(const Value& value) {
  const base::json::Array* items = value.as_array();
  if (!items) return {};
  std::string out;
  bool first = true;
  for (const Value& item : *items) {
    const std::string* name = string_of(item["name"]);
    if (!name) continue;
    // The flag turns off only after a name is written, so a skipped item leaves no stray comma:
    // "A", a nameless item and "B" give "A, B".
    if (!first) out += ", ";
    out += *name;
    first = false;
  }
  return out;
}

// ---- the services ----

base::Result<ParsedList> read_spotify_link(std::string_view link) {
  const std::vector<std::string> segments = link_path_segments(link);
  // The kind is searched for along the path and not expected first, so a language segment before
  // it does no harm.
  auto kind = std::find_if(segments.begin(), segments.end(), [](const std::string& s) { return is_spotify_kind(s); });
  if (kind == segments.end()) return base::fail("Поддерживаются ссылки Spotify на плейлист, альбом или трек");
  if (kind + 1 == segments.end()) return base::fail("В ссылке нет идентификатора");
  const std::string& id = *(kind + 1);
  // Checked before anything is fetched, and it also keeps other characters out of the address
  // built below.
  if (!is_spotify_id(id)) return base::fail("Некорректный идентификатор Spotify");

  // Built from the kind and the id alone; the rest of the pasted link, its query included, is left
  // behind.
  auto page = fetch_import_page(fmt::format("https://{}/embed/{}/{}", kSpotifyWebPlayerHost, *kind, id));
  if (!page) return base::fail(std::move(page.error()));
  return read_spotify_page(*page);
}

base::Result<ParsedList> read_spotify_page(std::string_view page) {
  auto data = embedded_json(page, kSpotifyDataStart,
                            {"Spotify не отдал список (возможно, плейлист приватный)",
                             "Не удалось разобрать страницу Spotify", "Не удалось разобрать Spotify: {}"});
  if (!data) return base::fail(std::move(data.error()));

  const Value& entity = (*data)["props"]["pageProps"]["state"]["data"]["entity"];
  const std::string* name = string_of(entity["name"]);
  const std::string* title = string_of(entity["title"]);
  // The name is preferred to the title, with the service's own name as the last resort.
  ParsedList list{fmt::format("Spotify · {}", name ? *name : title ? *title : std::string("Spotify")), {}};
  if (const base::json::Array* items = entity["trackList"].as_array()) {
    for (const Value& item : *items) {
      const std::string title = string_or(item["title"], "");
      const std::string subtitle = string_or(item["subtitle"], "");
      // A view into the local title above; it is copied into the list before the loop's next
      // round.
      const std::string_view track = text::trim(title);
      // Entries without a usable title are dropped, while a missing subtitle only leaves the
      // artist empty.
      if (track.empty()) continue;
      list.tracks.push_back(ArtistTitle{std::string(text::trim(subtitle)), std::string(track)});
    }
  } else if (name) {
    // The page of one track.
    list.tracks.push_back(ArtistTitle{join_artist_names(entity["artists"]), *name});
  }
  return list;
}

base::Result<ParsedList> read_apple_music_link(std::string_view link) {
  const std::vector<std::string> segments = link_path_segments(link);
  // Looked for before "playlist", so a path holding both is read as an album.
  if (auto album = index_of(segments, "album")) {
    constexpr std::string_view kNoAlbumId = "В ссылке нет идентификатора альбома";
    // Here "album" is the last segment, and taking the last one as the id would send the word
    // itself.
    if (*album + 1 == segments.size()) return base::fail(std::string(kNoAlbumId));
    // The album's name sits between "album" and its id.
    auto id = encode_link_segment(segments.back());
    if (!id) return base::fail(std::string(kNoAlbumId));
    // The lookup service answers with the album and its songs in a single list, so one request is
    // enough.
    auto answer = fetch_service_json(fmt::format("{}?id={}&entity=song", kItunesLookupUrl, *id));
    if (!answer) return base::fail(std::move(answer.error()));
    return read_apple_album_answer(*answer);
  }
  if (!index_of(segments, "playlist")) return base::fail("Поддерживаются ссылки Apple Music на альбом или плейлист");

  // The link's own page, always asked of the Apple Music host itself.
  std::string_view rest = link;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::size_t slash = rest.find('/');
  // Keeps the path with its query and drops the fragment: "host/us/playlist/x?l=en#top" gives
  // "/us/playlist/x?l=en". Without a fragment the length is far too large, and substr cuts it to
  // what is there.
  rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash, rest.find('#', slash) - slash);
  auto address = platform::Url::parse(fmt::format("https://{}{}", kAppleMusicHost, rest));
  if (!address) return base::fail(fmt::format(fmt::runtime(kLinkOpenFailed), address.error()));
  auto page = fetch_import_page(address->href());
  if (!page) return base::fail(std::move(page.error()));
  return read_apple_playlist_page(*page);
}

ParsedList read_apple_album_answer(const Value& answer) {
  std::string album_name = "Apple Music";
  ParsedList list;
  if (const base::json::Array* results = answer["results"].as_array()) {
    // The answer mixes one entry for the album with entries for its songs, told apart by
    // wrapperType. The album's entry gives the name; if there is none, the service's name stays.
    auto collection = std::find_if(results->begin(), results->end(), [](const Value& r) {
      return r["wrapperType"] == Value("collection");
    });
    if (collection != results->end()) album_name = string_or((*collection)["collectionName"], album_name);
    for (const Value& result : *results) {
      if (result["wrapperType"] != Value("track")) continue;
      const std::string* artist = string_of(result["artistName"]);
      const std::string* track = string_of(result["trackName"]);
      // Both names are needed here, unlike in the other readers, where a missing artist is left
      // empty.
      if (artist && track) list.tracks.push_back(ArtistTitle{*artist, *track});
    }
  }
  list.name = fmt::format("Apple Music · {}", album_name);
  return list;
}

base::Result<ParsedList> read_apple_playlist_page(std::string_view page) {
  auto data = embedded_json(page, kAppleDataStart,
                            {"Apple Music не отдал список", "Не удалось разобрать страницу Apple Music",
                             "Не удалось разобрать Apple Music: {}"});
  if (!data) return base::fail(std::move(data.error()));

  ParsedList list{fmt::format("Apple Music · {}", string_or((*data)["name"], "Плейлист")), {}};
  if (const base::json::Array* items = (*data)["track"].as_array()) {
    for (const Value& item : *items) {
      const std::string* title = string_of(item["name"]);
      // A track without a title is of no use for a later search and is skipped.
      if (!title) continue;
      const Value& by = item["byArtist"];
      // The page may give one artist as an object or several as an array; either way the result is
      // a single string.
      std::string artist = by.is_array() ? join_artist_names(by) : string_or(by["name"], "");
      list.tracks.push_back(ArtistTitle{std::move(artist), *title});
    }
  }
  return list;
}

base::Result<ParsedList> import_yandex_music(std::string_view link) {
  const std::vector<std::string> segments = link_path_segments(link);
  // For the path users/U/playlists/3 this gives "U" and the next line "3". Each is found by the
  // word before it, whatever else is in the path.
  const std::optional<std::string> user = encoded_after(segments, "users");
  const std::optional<std::string> kind = encoded_after(segments, "playlists");
  // Both parts are needed to name a playlist; with one missing the link is tried as an album.
  if (user && kind) {
    auto answer = fetch_service_json(fmt::format("https://{}/users/{}/playlists/{}", kYandexMusicApiHost, *user, *kind));
    if (!answer) return base::fail(std::move(answer.error()));
    return read_yandex_playlist_answer(*answer);
  }
  // A link to one track inside an album, album/10/track/20, has album 10 here, so the whole album
  // is imported.
  const std::optional<std::string> album = encoded_after(segments, "album");
  if (!album) return base::fail("Поддерживаются ссылки Яндекс Музыки на публичный плейлист или альбом");
  auto answer = fetch_service_json(fmt::format("https://{}/albums/{}/with-tracks", kYandexMusicApiHost, *album));
  if (!answer) return base::fail(std::move(answer.error()));
  return read_yandex_album_answer(*answer);
}

ParsedList read_yandex_playlist_answer(const Value& answer) {
  const Value& result = answer["result"];
  ParsedList list;
  if (const base::json::Array* items = result["tracks"].as_array()) {
    for (const Value& item : *items) {
      // In a playlist each item wraps its track in a "track" field; an album's tracks stand in the
      // list directly.
      const Value& track = item["track"];
      if (const std::string* title = string_of(track["title"]))
        list.tracks.push_back(ArtistTitle{join_artist_names(track["artists"]), *title});
    }
  }
  list.name = fmt::format("Яндекс Музыка · {}", string_or(result["title"], "Плейлист"));
  return list;
}

ParsedList read_yandex_album_answer(const Value& answer) {
  const Value& result = answer["result"];
  ParsedList list;
  // An album is an array of volumes, each an array of tracks. They are flattened in order, so the
  // second volume follows the first without a gap.
  if (const base::json::Array* volumes = result["volumes"].as_array()) {
    for (const Value& volume : *volumes) {
      const base::json::Array* tracks = volume.as_array();
      // A volume that is not an array is skipped, and the remaining ones are still read.
      if (!tracks) continue;
      for (const Value& track : *tracks) {
        if (const std::string* title = string_of(track["title"]))
          list.tracks.push_back(ArtistTitle{join_artist_names(track["artists"]), *title});
      }
    }
  }
  list.name = fmt::format("Яндекс Музыка · {}", string_or(result["title"], "Альбом"));
  return list;
}

// ---- every other site ----

base::Result<ParsedList> import_with_ytdlp_playlist(std::string_view link, const YtdlpRun& run) {
  // The link goes after "--", so that no link can pass as one of the tool's options.
  auto out = run({"--flat-playlist", "-J", "--no-warnings", "--playlist-end", std::string(kYtdlpPlaylistEnd),
                        "--", std::string(link)},
                       kYtdlpPlaylistBudget);
  // The runner's own error text is passed on as it is.
  if (!out) return base::fail(std::move(out.error().text));
  auto answer = base::json::parse(*out);
  if (!answer) return base::fail(fmt::format("yt-dlp вернул неожиданный ответ: {}", answer.error()));

  ParsedList list{string_or((*answer)["title"], "Импорт"), {}};
  // An answer with entries is a playlist or channel. One without them is itself the entry of a
  // single video and goes through the same parser.
  if (const base::json::Array* entries = (*answer)["entries"].as_array()) {
    // Null entries are left out before parsing, so the list holds just the entries the tool could
    // describe.
    base::json::Array available;
    available.reserve(entries->size());
    for (const Value& entry : *entries)
      if (!entry.is_null()) available.push_back(entry);
    list.tracks = parse_ytdlp_entries(available);
  } else {
    // A single video.
    list.tracks = parse_ytdlp_entries(base::json::Array{*answer});
  }
  return list;
}

// The result can be shorter than the input, so positions in the two do not correspond.
std::vector<ArtistTitle> parse_ytdlp_entries(const base::json::Array& entries) {
  std::vector<ArtistTitle> pairs;
  for (const Value& entry : entries) {
    if (!entry.is_object()) continue;
    // The track field is the cleaner source when the site fills it in; otherwise the video's title
    // is used.
    const std::string* raw = string_of(entry["track"]);
    if (!raw) raw = string_of(entry["title"]);
    if (!raw) continue;
    const std::string_view title = text::trim(*raw);
    // The bracketed titles are the placeholders YouTube lists for videos that can no longer be
    // opened.
    if (title.empty() || title == "[Private video]" || title == "[Deleted video]") continue;

    std::string_view channel;
    // The fields run from the most exact to the vaguest, and the first that holds text is taken.
    // With none of them the artist stays empty.
    for (std::string_view key : {"artist", "creator", "uploader", "channel"}) {
      if (const std::string* value = string_of(entry[key])) {
        channel = *value;
        break;
      }
    }
    // An artist named in the title is preferred to the channel, which may belong to a label or a
    // fan. Only the channel's name needs its suffixes removed.
    if (auto split = split_artist_title(title)) {
      pairs.push_back(ArtistTitle{std::move(split->artist), clean_video_title(split->title)});
    } else {
      pairs.push_back(ArtistTitle{channel_artist(channel), clean_video_title(title)});
    }
  }
  return pairs;
}

// Drops bracketed groups that hold a noise word and keeps the others. "Song (Official Video)
// [Live]" loses the first group and gives "Song [Live]".
std::string clean_video_title(std::string_view title) {
  std::string kept;
  std::string group;
  char open = 0;
  // Doubles as the state of the walk: zero outside a group, otherwise the bracket that will end
  // it.
  char close = 0;
  // Brackets are ASCII, so a byte walk never splits a character.
  for (const char c : title) {
    // Groups do not nest: in "(a [b] c)" the square brackets are ordinary text of the round group.
    if (!close) {
      if (c == '(' || c == '[') {
        open = c;
        close = c == '(' ? ')' : ']';
        group.clear();
      } else {
        kept += c;
      }
    } else if (c == close) {
      // A kept group is written back with its brackets, exactly as it stood in the title.
      if (!has_noise_word(group)) {
        kept += open;
        kept += group;
        kept += close;
      }
      close = 0;
    } else {
      group += c;
    }
  }
  // A bracket that never closes would have swallowed the rest of the title, so the title is
  // returned as it came, only trimmed.
  if (close) return std::string(text::trim(title));
  // A dropped group leaves the spaces on both its sides; splitting and joining turns them into
  // one.
  const std::vector<std::string_view> words = text::split_whitespace(kept);
  // A title made of nothing but noise, such as "(Official Video)", is kept whole, since an empty
  // one could not be searched for.
  if (words.empty()) return std::string(text::trim(title));
  return fmt::format("{}", fmt::join(words, " "));
}

// ---- the importer ----

base::Result<ParsedList> import_tracks_from_link(std::string_view input) {
  const std::string_view link = text::trim(input);
  if (link.starts_with(kSpotifyUriPrefix)) {
    const std::string_view rest = link.substr(kSpotifyUriPrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return base::fail("Некорректный URI Spotify");
    const std::string_view kind = rest.substr(0, colon);
    // Takes everything after the second colon, so a URI with further parts fails the id check.
    const std::string_view id = rest.substr(colon + 1);
    if (!is_spotify_kind(kind) || !is_spotify_id(id))
      return base::fail("Поддерживаются URI Spotify на плейлист, альбом или трек");
    // The URI is rewritten as a web link and sent through this function once more. The new text
    // starts with https, so the call cannot repeat itself.
    return import_tracks_from_link(fmt::format("https://{}/{}/{}", kSpotifyWebPlayerHost, kind, id));
  }
  if (!link.starts_with("http://") && !link.starts_with("https://"))
    return base::fail("Вставьте ссылку, начинающуюся с http:// или https://");

  const std::string host = link_host(link);
  base::Result<ParsedList> list;
  // The dot before the domain matters: without it a host whose name merely ends in the same
  // letters would match.
  if (host == kSpotifyDomain || host.ends_with(fmt::format(".{}", kSpotifyDomain))) {
    list = read_spotify_link(link);
  } else if (host == kAppleMusicHost) {
    list = read_apple_music_link(link);
  } else if (host.starts_with(kYandexMusicHostPrefix)) {
    list = import_yandex_music(link);
    if (!list) {
      // The tool may read what the API would not; its own failure is dropped.
      if (auto listed = import_with_ytdlp_playlist(link)) list = std::move(listed);
    }
  } else {
    list = import_with_ytdlp_playlist(link);
  }
  // A failed read keeps its own text. A read that worked but found nothing becomes an error below,
  // so a list returned as success has at least one track.
  if (!list) return list;
  if (list->tracks.empty()) return base::fail(std::string(kNoTracksAtLink));
  return list;
}

base::Result<std::vector<ImportSummary>> import_from_link(const AppDirs& app, const std::string& url,
                                                          const Library& library) {
  // Reading the link comes first, so a link that cannot be read creates no job.
  auto list = import_tracks_from_link(url);
  if (!list) return base::fail(std::move(list.error()));
  // The trimmed link is handed over with the tracks, matching the form in which it was read.
  auto summary = create_import_job(app, std::move(list->name), list->tracks, std::string(text::trim(url)), 2, library);
  if (!summary) return base::fail(std::move(summary.error()));
  // One link makes one job, so the vector has a single element.
  return std::vector<ImportSummary>{std::move(*summary)};
}

}  // namespace desktop
