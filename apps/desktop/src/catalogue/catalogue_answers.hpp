/*
 * Describes the JSON replies of Wikimedia Commons, Jamendo, the Internet Archive and Funkwhale as
 * plain structs, and declares the steps that turn them into YoutubeHit values. Each struct has a
 * Record specialisation further down that ties JSON keys to members, and decoding goes through
 * those tables. An optional member or an or_default mark shows which keys a reply may leave out.
 * The Archive and Funkwhale need a second round of requests, since their searches give only
 * identifiers, which are then followed to the full items.
 */
#pragma once
// The answers of the free-music services as the catalogue sources read them,
// and the source steps between a request and a list of hits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"

namespace desktop {

// ---- Wikimedia Commons ----

inline constexpr std::string_view kCommonsApiHost = "commons.wikimedia.org";
inline constexpr std::string_view kCommonsFileHost = "upload.wikimedia.org";
inline constexpr std::string_view kCommonsUserAgent = "Tavilune/0.1.6 (Tavilune desktop music player)";

// Commons wraps each credit text in an object, so the text itself sits one level down under
// "value".
struct CommonsValue {
  std::string value;
};
// Either part may be missing, and an absent one stays distinct from an empty text.
struct CommonsCredit {
  std::optional<CommonsValue> artist;
  std::optional<CommonsValue> license_short_name;
};
struct CommonsAudio {
  std::string url;
  std::string mime;
  // Fractional and optional, unlike the text members beside it, which fall back to empty: a
  // missing length is not mistaken for zero.
  std::optional<double> duration;
  std::string descriptionurl;
  CommonsCredit extmetadata;
};
struct CommonsPage {
  std::optional<std::uint64_t> pageid;
  std::string title;
  // Optional, so a page without a rank can be told apart from one ranked zero.
  std::optional<std::uint32_t> index;
  // A page with no file information decodes to an empty list here instead of failing the whole
  // answer.
  std::vector<CommonsAudio> imageinfo;
};
struct CommonsQuery {
  std::vector<CommonsPage> pages;
};
struct CommonsError {
  std::string code;
};
// A reply may carry the query or the error, so both are optional and the reader has to check which
// one arrived.
struct CommonsResponse {
  std::optional<CommonsQuery> query;
  std::optional<CommonsError> error;
};

// The audio pages of a Commons answer, in the service's ranking, each with
// its credit; "Wikimedia Commons: {code}" for an error answer.
base::Result<std::vector<YoutubeHit>> parse_commons_response(std::string_view body);
std::optional<YoutubeHit> commons_page_result(CommonsPage page);
// The plain text of an HTML fragment: tags dropped, "&amp;" and "&nbsp;"
// read, white space collapsed.
std::string clean_html_text(std::string text);

// ---- Jamendo ----

inline constexpr std::string_view kJamendoApiHost = "api.jamendo.com";
inline constexpr std::string_view kJamendoDomain = "jamendo.com";

struct JamendoHeaders {
  std::uint32_t code = 0;
};
// The id is text even where it looks like a number. The picture and the download members have
// defaults, while the id, names and duration do not.
struct JamendoTrack {
  std::string id;
  std::string name;
  std::string artist_name;
  std::int64_t duration = 0;
  std::string image;
  std::string audiodownload;
  // False when the key is absent, so permission to download has to be stated by the service.
  bool audiodownload_allowed = false;
};
struct JamendoResponse {
  JamendoHeaders headers;
  std::vector<JamendoTrack> results;
};

// The downloadable tracks of a Jamendo answer; "Jamendo вернул ошибку {code}"
// for a non-zero code.
base::Result<std::vector<YoutubeHit>> parse_jamendo_response(std::string_view body);
std::optional<YoutubeHit> jamendo_track_result(const JamendoTrack& track);

// ---- the Internet Archive ----

inline constexpr std::string_view kArchiveHost = "archive.org";

struct ArchiveDoc {
  std::string identifier;
};
struct ArchiveMatches {
  std::vector<ArchiveDoc> docs;
};
// The reply is nested: response holds docs, and each doc is reduced to its identifier. Everything
// else about an item comes from a second request.
struct ArchiveSearch {
  ArchiveMatches response;
};
// Only the name is required, because the files of one item need not carry the same details.
// archive_item_track later drops files that lack a format, a length, a title or an artist.
struct ArchiveFile {
  std::string name;
  std::optional<std::string> title;
  // Used as the artist only when the file has no artist entry of its own.
  std::optional<std::string> creator;
  std::optional<std::string> format;
  // Text, not a boolean: the code compares it with "true". The trailing underscore is there
  // because private is a C++ keyword.
  std::optional<std::string> private_;
  std::optional<std::string> artist;
  // Kept as text because it comes either as plain seconds or in clock form; parse_archive_length
  // reads both.
  std::optional<std::string> length;
};
struct ArchiveItem {
  std::vector<ArchiveFile> files;
};

// The tracks of the first five items found, item by item, each item read on
// its own thread.
std::vector<YoutubeHit> follow_archive_hits(const ArchiveSearch& found, const CatalogueHttp& client);
// Empty for an unusable identifier, a failed request or a reply that does not decode, so the
// caller cannot tell these from an item without tracks.
std::vector<YoutubeHit> fetch_archive_item(std::string_view identifier, const CatalogueHttp& client);
// Gives a hit only for an MP3 file not marked private, 1 to 600 seconds long, with a title, an
// artist or creator, and names that can form an address.
std::optional<YoutubeHit> archive_item_track(const ArchiveFile& file, std::string_view identifier);
// "225", "3:45.5", "1:02:03" as whole seconds; nothing for any other text.
std::optional<std::int64_t> parse_archive_length(std::string_view text);
// Whether an identifier or file name can name one path segment of its own.
bool is_archive_name(std::string_view name);

// ---- Funkwhale ----

struct FunkwhaleHit {
  std::uint64_t id = 0;
};
struct FunkwhaleMatches {
  std::vector<FunkwhaleHit> tracks;
};
// One part of an artist credit. A missing joinphrase reads as empty, while the credit text has no
// such default.
struct FunkwhaleCredit {
  std::string credit;
  std::string joinphrase;
};
// One stored file of a track. Duration and extension may be unknown, but the address and the
// is_local flag are expected in the reply.
struct FunkwhaleUpload {
  std::string listen_url;
  std::optional<std::int64_t> duration;
  std::optional<std::string> extension;
  bool is_local = false;
};
struct FunkwhaleTrack {
  std::string title;
  std::vector<FunkwhaleCredit> artist_credit;
  std::vector<FunkwhaleUpload> uploads;
  bool is_playable = false;
};

// Returns track ids only. The Result keeps a failed request apart from a search that found
// nothing.
base::Result<std::vector<std::uint64_t>> search_funkwhale(const CatalogueHttp& client, const platform::Url& search,
                                                          std::string_view query);
// Searches with the two halves of a query. The plain vector has no place for an error, so a failed
// half cannot be told from an empty one by the caller.
std::vector<std::uint64_t> search_funkwhale_halves(const CatalogueHttp& client, const platform::Url& search,
                                                   std::string_view first, std::string_view second);
// Reads one track by id from the server at base; an empty optional stands for an id that gives no
// hit.
std::optional<YoutubeHit> fetch_funkwhale_track(const platform::Url& base, const CatalogueHttp& client,
                                                std::uint64_t id);
// The source: search, half searches for a long query that found nothing,
// then up to five tracks in parallel. Empty without a configured server.
base::Result<std::vector<YoutubeHit>> search_funkwhale_source(std::string_view query);

}  // namespace desktop

// ---- JSON forms: unlisted keys are skipped ----

template <>
struct base::json::Record<desktop::CommonsValue> {
  static constexpr std::string_view name = "CommonsValue";
  // The quoted name is the JSON key and must match the service's spelling exactly; the member may
  // be called something else. These specialisations must be visible before any code decodes the
  // type.
  static constexpr auto fields = std::tuple{field("value", &desktop::CommonsValue::value)};
};
template <>
struct base::json::Record<desktop::CommonsCredit> {
  static constexpr std::string_view name = "CommonsCredit";
  // These two keys are capitalised in the reply, unlike the other Commons keys listed here.
  static constexpr auto fields = std::tuple{
      field("Artist", &desktop::CommonsCredit::artist),
      field("LicenseShortName", &desktop::CommonsCredit::license_short_name),
  };
};
template <>
struct base::json::Record<desktop::CommonsAudio> {
  static constexpr std::string_view name = "CommonsAudio";
  // or_default lets a key be absent and leaves the member at its default, so a sparse entry still
  // decodes and can be judged afterwards.
  static constexpr auto fields = std::tuple{
      field("url", &desktop::CommonsAudio::url).or_default(),
      field("mime", &desktop::CommonsAudio::mime).or_default(),
      field("duration", &desktop::CommonsAudio::duration),
      field("descriptionurl", &desktop::CommonsAudio::descriptionurl).or_default(),
      field("extmetadata", &desktop::CommonsAudio::extmetadata).or_default(),
  };
};
template <>
struct base::json::Record<desktop::CommonsPage> {
  static constexpr std::string_view name = "CommonsPage";
  // The title is the one key here with neither an optional member nor a default.
  static constexpr auto fields = std::tuple{
      field("pageid", &desktop::CommonsPage::pageid),
      field("title", &desktop::CommonsPage::title),
      field("index", &desktop::CommonsPage::index),
      field("imageinfo", &desktop::CommonsPage::imageinfo).or_default(),
  };
};
template <>
struct base::json::Record<desktop::CommonsQuery> {
  static constexpr std::string_view name = "CommonsQuery";
  static constexpr auto fields = std::tuple{field("pages", &desktop::CommonsQuery::pages)};
};
template <>
struct base::json::Record<desktop::CommonsError> {
  static constexpr std::string_view name = "CommonsError";
  static constexpr auto fields = std::tuple{field("code", &desktop::CommonsError::code)};
};
template <>
struct base::json::Record<desktop::CommonsResponse> {
  static constexpr std::string_view name = "CommonsResponse";
  // No defaults are needed: an absent key leaves its optional empty, which is how the two kinds of
  // reply are told apart.
  static constexpr auto fields = std::tuple{
      field("query", &desktop::CommonsResponse::query),
      field("error", &desktop::CommonsResponse::error),
  };
};

template <>
struct base::json::Record<desktop::JamendoHeaders> {
  static constexpr std::string_view name = "JamendoHeaders";
  static constexpr auto fields = std::tuple{field("code", &desktop::JamendoHeaders::code)};
};
template <>
struct base::json::Record<desktop::JamendoTrack> {
  static constexpr std::string_view name = "JamendoTrack";
  // Left to defaults are the picture and the two download keys. A track without them still
  // decodes, with an empty address and no permission.
  static constexpr auto fields = std::tuple{
      field("id", &desktop::JamendoTrack::id),
      field("name", &desktop::JamendoTrack::name),
      field("artist_name", &desktop::JamendoTrack::artist_name),
      field("duration", &desktop::JamendoTrack::duration),
      field("image", &desktop::JamendoTrack::image).or_default(),
      field("audiodownload", &desktop::JamendoTrack::audiodownload).or_default(),
      field("audiodownload_allowed", &desktop::JamendoTrack::audiodownload_allowed).or_default(),
  };
};
template <>
struct base::json::Record<desktop::JamendoResponse> {
  static constexpr std::string_view name = "JamendoResponse";
  // Both keys are expected, in an error reply as well; the status code is read from headers.
  static constexpr auto fields = std::tuple{
      field("headers", &desktop::JamendoResponse::headers),
      field("results", &desktop::JamendoResponse::results),
  };
};

template <>
struct base::json::Record<desktop::ArchiveDoc> {
  static constexpr std::string_view name = "ArchiveDoc";
  static constexpr auto fields = std::tuple{field("identifier", &desktop::ArchiveDoc::identifier)};
};
template <>
struct base::json::Record<desktop::ArchiveMatches> {
  static constexpr std::string_view name = "ArchiveMatches";
  static constexpr auto fields = std::tuple{field("docs", &desktop::ArchiveMatches::docs)};
};
template <>
struct base::json::Record<desktop::ArchiveSearch> {
  static constexpr std::string_view name = "ArchiveSearch";
  static constexpr auto fields = std::tuple{field("response", &desktop::ArchiveSearch::response)};
};
template <>
struct base::json::Record<desktop::ArchiveFile> {
  static constexpr std::string_view name = "ArchiveFile";
  // The key "private" maps to private_, the only place where member and key differ. The other
  // optional members simply stay empty when their keys are absent.
  static constexpr auto fields = std::tuple{
      field("name", &desktop::ArchiveFile::name),
      field("title", &desktop::ArchiveFile::title),
      field("creator", &desktop::ArchiveFile::creator),
      field("format", &desktop::ArchiveFile::format),
      field("private", &desktop::ArchiveFile::private_),
      field("artist", &desktop::ArchiveFile::artist),
      field("length", &desktop::ArchiveFile::length),
  };
};
template <>
struct base::json::Record<desktop::ArchiveItem> {
  static constexpr std::string_view name = "ArchiveItem";
  static constexpr auto fields = std::tuple{field("files", &desktop::ArchiveItem::files)};
};

template <>
struct base::json::Record<desktop::FunkwhaleHit> {
  static constexpr std::string_view name = "FunkwhaleHit";
  static constexpr auto fields = std::tuple{field("id", &desktop::FunkwhaleHit::id)};
};
template <>
struct base::json::Record<desktop::FunkwhaleMatches> {
  static constexpr std::string_view name = "FunkwhaleMatches";
  static constexpr auto fields = std::tuple{field("tracks", &desktop::FunkwhaleMatches::tracks)};
};
template <>
struct base::json::Record<desktop::FunkwhaleCredit> {
  static constexpr std::string_view name = "FunkwhaleCredit";
  // Only the joining text may be left out.
  static constexpr auto fields = std::tuple{
      field("credit", &desktop::FunkwhaleCredit::credit),
      field("joinphrase", &desktop::FunkwhaleCredit::joinphrase).or_default(),
  };
};
template <>
struct base::json::Record<desktop::FunkwhaleUpload> {
  static constexpr std::string_view name = "FunkwhaleUpload";
  // listen_url and is_local have no default, so an upload lacking either does not fit this form.
  static constexpr auto fields = std::tuple{
      field("listen_url", &desktop::FunkwhaleUpload::listen_url),
      field("duration", &desktop::FunkwhaleUpload::duration),
      field("extension", &desktop::FunkwhaleUpload::extension),
      field("is_local", &desktop::FunkwhaleUpload::is_local),
  };
};
template <>
struct base::json::Record<desktop::FunkwhaleTrack> {
  static constexpr std::string_view name = "FunkwhaleTrack";
  // All four keys are expected; an upload list may be empty but not absent.
  static constexpr auto fields = std::tuple{
      field("title", &desktop::FunkwhaleTrack::title),
      field("artist_credit", &desktop::FunkwhaleTrack::artist_credit),
      field("uploads", &desktop::FunkwhaleTrack::uploads),
      field("is_playable", &desktop::FunkwhaleTrack::is_playable),
  };
};
