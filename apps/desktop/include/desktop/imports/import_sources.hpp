#pragma once
// Track lists from text: one track per line ("Artist — Title", numbered or
// not) under optional headings, CSV tables with a recognised header, and
// Spotify exports; and the command that imports pasted text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_records.hpp"

namespace desktop {

inline constexpr std::string_view kDefaultVkListName = "ВКонтакте";
inline constexpr std::string_view kDefaultTextListName = "Мой список";
inline constexpr std::string_view kNoTracksInText =
    "Не нашла треков вида «Исполнитель — Название». Вставьте по одному треку на строку.";

// The artist and title of one line, both trimmed and non-empty: split at the
// first " — ", else " – ", else " - "; a line that begins "— " or "– " is a
// title of the unknown artist.
std::optional<ArtistTitle> split_artist_title(std::string_view line);

// Three or more of one of "^=-_~*#", nothing else.
bool is_separator_line(std::string_view line);

// The plain line format: a line that is no track names the tracks after it
// (so does a line above a separator line); tracks before any name form a
// list named "ВКонтакте".
std::vector<ParsedList> parse_vk_export_text(std::string_view text);

// The cells of one CSV line; double quotes group, "" inside quotes is one.
std::vector<std::string> split_csv_line(std::string_view line);

// The (artist, title) pairs of the data rows after a header.
std::vector<ArtistTitle> read_csv_tracks(const std::vector<std::string_view>& lines, std::size_t title_column,
                                         std::size_t artist_column);

// A Spotify export (the text starts with "{"), a CSV table, or plain lines;
// `name` names the lists the text does not name.
std::vector<ParsedList> parse_track_list(std::string_view text, std::string_view name);

// The lines of a text: split at line feeds, a carriage return before one
// dropped, nothing after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text);
// The text without its leading U+FEFF characters.
std::string_view strip_byte_order_marks(std::string_view text);

// One job per list of the pasted text, not started.
base::Result<std::vector<ImportSummary>> import_from_text(const AppDirs& app, const std::string& text,
                                                          const std::optional<std::string>& name,
                                                          const Library& library = {});

}  // namespace desktop
