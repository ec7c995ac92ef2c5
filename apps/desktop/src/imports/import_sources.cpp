/*
 * Turns imported text into named lists of artist and title pairs and hands them on as import jobs.
 * The text is tried first as a JSON export, then as comma-separated rows under a recognised
 * header, and last as plain lines grouped by headings. Rows that yield no track fall through to
 * the plain reading, while a JSON reading is final. Lines pass between the parsers as views into
 * the input, so that text must stay alive until the pairs have been copied into strings.
 */
#include "desktop/imports/import_sources.hpp"

#include <array>

#include "base/text.hpp"
#include "desktop/imports/spotify_import.hpp"
#include "desktop/imports/vk_import.hpp"

namespace desktop {

namespace text = base::text;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The order here decides the split, not the position in the line: "A - B — C" splits at the em
// dash into "A - B" and "C".
constexpr std::array<std::string_view, 3> kSourceTitleSeparators = {" — ", " – ", " - "};
constexpr std::array<std::string_view, 2> kDashPrefixes = {"— ", "– "};
constexpr std::string_view kSeparatorChars = "^=-_~*#";

// Compared with cells that are already trimmed and lowercased, so a new entry must be lower case
// too.
constexpr std::array<std::string_view, 8> kTitleHeaders = {"name",      "song",       "title",      "track",
                                                           "трек",      "song name",  "track name", "название"};

bool is_title_header(std::string_view cell) {
  for (auto name : kTitleHeaders)
    if (cell == name) return true;
  return false;
}

// A prefix is enough for "artist", so "artist name(s)" counts as well, while a title header must
// match the whole cell.
bool is_artist_header(std::string_view cell) {
  return cell.starts_with("artist") || cell == "исполнитель" || cell == "автор";
}

// What follows a leading number of one to five digits and ". " or ") ";
// the whole text otherwise.
std::string_view without_numbering(std::string_view t) {
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // "12. A - B" becomes "A - B". "123456. A" has six digits and "7.A" has no space after the mark,
  // so both come back whole.
  if (digits < 1 || digits > 5 || t.size() < digits + 2) return t;
  const std::string_view mark = t.substr(digits, 2);
  if (mark != ". " && mark != ") ") return t;
  return t.substr(digits + 2);
}

}  // namespace

// Loops because several marks may stand in a row. One left in front would hide an opening "{" or
// spoil the first header cell.
std::string_view strip_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// The views point into the given text. "a\r\nb\n" gives "a" and "b": the final line break adds no
// empty line, but empty lines in between are kept.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return that belongs to a line break is dropped; one at the very end of the
    // text stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<ArtistTitle> split_artist_title(std::string_view line) {
  const std::string_view t = text::trim(line);
  // After trimming, a line such as "— Song" has no space before its dash, so no separator below
  // would match it. It is a title without an artist.
  for (auto prefix : kDashPrefixes) {
    if (!t.starts_with(prefix)) continue;
    const std::string_view title = text::trim(t.substr(prefix.size()));
    if (!title.empty()) return ArtistTitle{std::string(kUnknownImportArtist), std::string(title)};
  }
  for (auto separator : kSourceTitleSeparators) {
    const std::size_t at = t.find(separator);
    if (at == std::string_view::npos) continue;
    const std::string_view artist = text::trim(t.substr(0, at));
    const std::string_view title = text::trim(t.substr(at + separator.size()));
    // The first occurrence splits, so "A - B - C" gives "A" and "B - C". If either side is empty,
    // the next separator gets its turn.
    if (!artist.empty() && !title.empty()) return ArtistTitle{std::string(artist), std::string(title)};
  }
  return std::nullopt;
}

bool is_separator_line(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (t.size() < 3 || kSeparatorChars.find(t.front()) == std::string_view::npos) return false;
  // One character must fill the whole line: "=====" passes, "=-=" and "--" do not.
  return t.find_first_not_of(t.front()) == std::string_view::npos;
}

// Walks the lines with one pending heading, and a list is opened only when a track arrives. "Mix",
// "=====", "1. A - B" gives the list "Mix" with one track; a heading with no track before the next
// heading is replaced by it.
std::vector<ParsedList> parse_vk_export_text(std::string_view input) {
  const std::vector<std::string_view> lines = text_lines(strip_byte_order_marks(input));
  std::optional<std::string> pending;
  std::vector<ParsedList> lists;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = text::trim(lines[i]);
    if (t.empty() || is_separator_line(t)) continue;
    // A line right above a separator is a heading, even when it reads as a track.
    if (i + 1 < lines.size() && is_separator_line(lines[i + 1])) {
      pending = std::string(t);
      continue;
    }
    auto track = split_artist_title(without_numbering(t));
    // A line that can't be split into artist and title is taken as a heading, even without a
    // separator below it.
    if (!track) {
      pending = std::string(t);
      continue;
    }
    // Tracks before the first heading go to a list with the default name, which parse_track_list
    // later swaps for the caller's.
    if (lists.empty() || pending) {
      lists.push_back(ParsedList{pending ? std::move(*pending) : std::string(kDefaultVkListName), {}});
      pending.reset();
    }
    lists.back().tracks.push_back(std::move(*track));
  }
  return lists;
}

// A doubled quote inside a quoted cell stands for one quote: "a ""b""",c gives the cells a "b" and
// c. Even an empty line yields one cell, so the result is never empty. Quoting starts afresh with
// each line.
std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

std::vector<ArtistTitle> read_csv_tracks(const std::vector<std::string_view>& lines, std::size_t title_column,
                                         std::size_t artist_column) {
  std::vector<ArtistTitle> pairs;
  for (std::string_view line : lines) {
    if (text::trim(line).empty()) continue;
    const std::vector<std::string> cells = split_csv_line(line);
    // Rows too short for either column, or with a blank title, are skipped; a blank artist is
    // kept.
    if (title_column >= cells.size() || artist_column >= cells.size()) continue;
    const std::string_view title = text::trim(cells[title_column]);
    if (title.empty()) continue;
    // Several artists separated by ";" become one credit.
    std::string artist = text::replace_all(text::trim(cells[artist_column]), ";", ", ");
    pairs.push_back(ArtistTitle{std::move(artist), std::string(title)});
  }
  return pairs;
}

std::vector<ParsedList> parse_track_list(std::string_view input, std::string_view name) {
  const std::string_view body = strip_byte_order_marks(input);
  if (text::trim_start(body).starts_with('{')) {
    std::vector<ParsedList> lists;
    for (SpotifyList& list : parse_spotify_export_json(body)) {
      ParsedList parsed{std::move(list.name), {}};
      for (Song& song : list.tracks) parsed.tracks.push_back(ArtistTitle{std::move(song.artist), std::move(song.title)});
      lists.push_back(std::move(parsed));
    }
    return lists;
  }

  const std::vector<std::string_view> lines = text_lines(body);
  if (!lines.empty()) {
    std::vector<std::string> header = split_csv_line(lines.front());
    // A single cell can't hold both columns, so such text goes straight to the plain reading.
    if (header.size() >= 2) {
      std::optional<std::size_t> title_column, artist_column;
      for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string cell = text::to_lowercase(text::trim(header[i]));
        // The first matching column wins when a header name occurs twice.
        if (!title_column && is_title_header(cell)) title_column = i;
        if (!artist_column && is_artist_header(cell)) artist_column = i;
      }
      if (title_column && artist_column) {
        std::vector<std::string_view> rows(lines.begin() + 1, lines.end());
        std::vector<ArtistTitle> pairs = read_csv_tracks(rows, *title_column, *artist_column);
        // A first line that only looks like a header, with no usable row after it, must not end
        // the parse here, or the plain reading would never see the text.
        if (!pairs.empty()) return {ParsedList{std::string(name), std::move(pairs)}};
      }
    }
  }

  std::vector<ParsedList> lists = parse_vk_export_text(body);
  for (ParsedList& list : lists)
    if (list.name == kDefaultVkListName) list.name = std::string(name);
  return lists;
}

base::Result<std::vector<ImportSummary>> import_from_text(const AppDirs& app, const std::string& text,
                                                          const std::optional<std::string>& name,
                                                          const Library& library) {
  // A missing or blank name gets the default; any other is passed on untrimmed.
  const std::string list_name =
      name && !text::trim(*name).empty() ? *name : std::string(kDefaultTextListName);
  const std::vector<ParsedList> lists = parse_track_list(text, list_name);
  if (lists.empty()) return base::fail(std::string(kNoTracksInText));
  return create_import_jobs(app, lists, std::nullopt, 2, library);
}

}  // namespace desktop
