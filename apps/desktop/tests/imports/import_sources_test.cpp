#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/imports/import_sources.hpp"

namespace desktop {
namespace {

std::string show(const std::optional<ArtistTitle>& pair) {
  return pair ? pair->artist + " | " + pair->title : "-";
}

// "name: artist|title, …; name: …"
std::string show(const std::vector<ParsedList>& lists) {
  std::string out;
  for (const ParsedList& list : lists) {
    if (!out.empty()) out += "; ";
    out += list.name + ":";
    for (std::size_t i = 0; i < list.tracks.size(); ++i)
      out += (i ? ", " : " ") + list.tracks[i].artist + "|" + list.tracks[i].title;
  }
  return out;
}

TEST(SplitArtistTitle, SeparatorsByOrderNotPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"A - B", "A | B"},
      {"  A — B  ", "A | B"},
      {"A – B", "A | B"},
      {"A - B – C", "A - B | C"},           // the en dash is tried before the hyphen
      {"A - B - C", "A | B - C"},           // the first hyphen splits
      {"— Title - Part", "Неизвестный исполнитель | Title - Part"},
      {"– Title", "Неизвестный исполнитель | Title"},
      {"- Title", "-"},                     // a hyphen is never a prefix
      {"— ", "-"},
      {"—  - B", "Неизвестный исполнитель | - B"},
      {"—  ", "-"},                         // a dash with nothing after it is no track
      {"A -B", "-"},
      {"A - ", "-"},
      {"A-B", "-"},
      {" - B", "-"},
      {"A —  — B", "A | — B"},
      {"A — ", "-"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(show(split_artist_title(line)), expected) << line;
}

TEST(SeparatorLines, ThreeOrMoreOfOneCharacter) {
  const std::pair<const char*, bool> cases[] = {
      {"---", true}, {"=====", true}, {"  ***  ", true}, {"^^^", true}, {"~~~~", true}, {"###", true},
      {"___", true}, {"--", false},   {"- - -", false},  {"-=-", false}, {"...", false}, {"", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(is_separator_line(line), expected) << line;
}

TEST(VkExportText, NumberingRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"1. A - B", "ВКонтакте: A|B"},
      {"12345) A - B", "ВКонтакте: A|B"},
      {"123456. A - B", "ВКонтакте: 123456. A|B"},  // six digits stay
      {"1.A - B", "ВКонтакте: 1.A|B"},
      {"1999 - Song", "ВКонтакте: 1999|Song"},       // a year before " - " is the artist
      {"   7) X — Y", "ВКонтакте: X|Y"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_vk_export_text(text)), expected) << text;
}

TEST(VkExportText, HeadingsAndLists) {
  const std::pair<const char*, const char*> cases[] = {
      {"A - 1\nB - 2\n", "ВКонтакте: A|1, B|2"},
      {"Rock\n---\nA - 1\nPop\n===\nB - 2", "Rock: A|1; Pop: B|2"},
      {"A - 1\n---\nB - 2", "A - 1: B|2"},                  // a track line above a separator is a heading
      {"Rock\n\n---\nA - 1", "Rock: A|1"},                   // a blank line between heading and separator
      {"First\nSecond\nA - 1", "Second: A|1"},               // two headings: the second counts
      {"A - 1\nTrailing heading\n", "ВКонтакте: A|1"},       // a name with no track after it makes no list
      {"A - 1\nMiddle\nB - 2", "ВКонтакте: A|1; Middle: B|2"},
      {"==\nA - 1", "==: A|1"},                              // two equals signs are a name
      {"-=-\nA - 1", "-=-: A|1"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "A - 1\r\nB - 2\r\n", "ВКонтакте: A|1, B|2"},
      {"\xEF\xBB\xBF  \n", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_vk_export_text(text)), expected) << text;
}

TEST(Csv, CellsAndQuotes) {
  using Cells = std::vector<std::string>;
  EXPECT_EQ(split_csv_line(""), Cells{""});
  EXPECT_EQ(split_csv_line("a,b,"), (Cells{"a", "b", ""}));
  EXPECT_EQ(split_csv_line(R"("a,b",c)"), (Cells{"a,b", "c"}));
  EXPECT_EQ(split_csv_line(R"("say ""hi""",x)"), (Cells{R"(say "hi")", "x"}));
  EXPECT_EQ(split_csv_line(R"(ab"c,d"e,f)"), (Cells{"abc,de", "f"}));  // a quote opens anywhere in a cell
  EXPECT_EQ(split_csv_line("a;b\tc"), Cells{"a;b\tc"});
}

TEST(TrackList, CsvTablesAndTheirFallbacks) {
  const std::pair<const char*, const char*> cases[] = {
      {"Track Name,Artist Name(s)\n\"Hello, World\",A;B\n", "L: A, B|Hello, World"},
      {"title,artist\nT1,\n,A2\nT3,A3\n", "L: |T1, A3|T3"},               // empty artist kept, empty title skipped
      {" Название , Исполнитель \nПесня,Группа", "L: Группа|Песня"},
      {"title;artist\nA - B", "title;artist: A|B"},                       // ";" does not separate: plain lines
      {"\ntitle,artist\nT,A\nX - Y", "T,A: X|Y"},                         // header after a blank line
      {"title,artist\n\nA - B", "title,artist: A|B"},                     // no usable row: plain lines
      {"song,artist,extra\nS\n", ""},                                     // row too short, and no plain track
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_track_list(text, "L")), expected) << text;
}

TEST(TrackList, ThreeRoads) {
  // "{" that is no export gives nothing, whatever follows.
  EXPECT_EQ(show(parse_track_list("{}", "L")), "");
  EXPECT_EQ(show(parse_track_list("  {not json\nA - B", "L")), "");
  EXPECT_EQ(show(parse_track_list("\xEF\xBB\xBF{\"tracks\":[{\"artist\":\"A\",\"track\":\"B\",\"uri\":\"spotify:track:1\"}]}", "L")),
            "Spotify · Любимые песни: A|B");
  // "ВКонтакте", by default or as a heading, takes the given name, even an empty one.
  EXPECT_EQ(show(parse_track_list("ВКонтакте\n---\nA - 1\nOther\n---\nB - 2", "L")), "L: A|1; Other: B|2");
  EXPECT_EQ(show(parse_track_list("A - 1", "")), ": A|1");
}

}  // namespace
}  // namespace desktop
