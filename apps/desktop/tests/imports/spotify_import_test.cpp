/*
 * Checks how a Spotify export becomes lists of songs with stable ids. The parser is fed small
 * documents, and the result is compared as one line of text made by show(). List ids and file
 * versions are compared with SHA-256 digests computed in the tests. The identity tests cover the
 * folding that lets an export's song and a library copy meet under one key, and the last test
 * covers reading from disk, where the causes of failure get their own messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "desktop/imports/spotify_import.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using testing::err;
using testing::write_file;

// "name[identity artist|title, …]; …"
std::string show(const std::vector<SpotifyList>& lists) {
  // No lists give an empty string, while a list without songs would show as "P[]", so the tests of
  // rejected documents can tell the two apart.
  std::string out;
  for (const SpotifyList& list : lists) {
    if (!out.empty()) out += "; ";
    out += list.name + "[";
    for (std::size_t i = 0; i < list.tracks.size(); ++i)
      out += (i ? ", " : "") + list.tracks[i].identity + " " + list.tracks[i].artist + "|" + list.tracks[i].title;
    out += "]";
  }
  return out;
}

// The prefix and 64 hex digits make an id of 7 + 64 = 71 characters.
std::string id_of(std::string_view key) { return "spotify" + base::hex_lower(base::sha256(key)); }

TEST(SpotifyExport, DocumentsAndTheirLists) {
  // In the expected text a song's identity is its uri if it has one, otherwise the folded
  // "artist|title", followed by "#" and its number among equal ones in the list. An empty uri
  // counts as none, so the two songs named S become |s#1 and |s#2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tracks":[{"artist":"A","track":"B","uri":"spotify:track:1"}]})",
       "Spotify · Любимые песни[spotify:track:1#1 A|B]"},
      // Only track uris count among saved songs.
      {R"({"tracks":[{"artist":"A","track":"B","uri":"spotify:episode:1"},{"artist":"A","track":"B","uri":"Spotify:track:1"},
          {"artist":"A","track":"B"}],"playlists":[{"name":"P","items":[{"track":{"trackName":"T","artistName":"R"}}]}]})",
       "P[r|t#1 R|T]"},
      // A null track falls back to localTrack, read under its other spellings.
      {R"({"playlists":[{"name":"L","items":[{"track":null,"localTrack":{"name":"X","artist":"Y","uri":"spotify:local:Y:X"}}]}]})",
       "L[spotify:local:Y:X#1 Y|X]"},
      // Blank titles are skipped, empty artists kept; repeats numbered within a list.
      {R"({"playlists":[{"name":" Mix ","items":[
          {"track":{"trackName":"  ","artistName":"A"},"localTrack":null},
          {"track":{"trackName":"S","artistName":""},"localTrack":null},
          {"track":{"trackName":"S","artistName":"","trackUri":""},"localTrack":null}]}]})",
       "Mix[|s#1 |S, |s#2 |S]"},
      // The array forms, trailing values left off.
      {R"([[["A","B","spotify:track:9"]],[["P",null,null,[[["T","R"],null]]]]])",
       "Spotify · Любимые песни[spotify:track:9#1 A|B]; P[r|t#1 R|T]"},
      // Unknown keys at any depth are skipped.
      {R"({"x":{"y":[1,{"z":null}]},"playlists":[{"name":"P","other":[1],"items":[{"track":{"trackName":"T","extra":{}},"localTrack":null,"added":"x"}]}]})",
       "P[|t#1 |T]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_spotify_export_json(text)), expected) << text;
}

TEST(SpotifyExport, RejectedDocumentsGiveNothing) {
  // One bad value rejects the whole document, even where other parts of it could be read. Two
  // spellings of the same field in one object count as a repeated field and are refused like a
  // repeated key.
  const char* cases[] = {
      R"({"playlists":[{"items":[]}]})",                                          // no name
      R"({"playlists":[{"name":null,"items":[]}]})",
      R"({"tracks":[{"artist":null,"track":"B","uri":"spotify:track:1"}]})",
      R"({"playlists":[{"name":"P","items":{}}]})",
      R"({"playlists":[{"name":"P","uri":"spotify:playlist:a","playlistUri":"spotify:playlist:b"}]})",  // alias twice
      R"({"playlists":[{"name":"P","items":[{"track":{"name":"a","trackName":"b"},"localTrack":null}]}]})",
      R"({"playlists":[{"name":"P","items":[[{"trackName":"T"}]]}]})",              // an item array needs both values
      R"({"playlists":[["P",null,null,[],5]]})",                                   // too many values
      R"({"tracks":[]} x)",
      R"({"tracks":[],"tracks":[]})",
      "not json",
  };
  for (const char* text : cases) EXPECT_EQ(show(parse_spotify_export_json(text)), "") << text;
}

TEST(SpotifyExport, ListIdsFromTheirKeys) {
  // A playlist's id comes from its uri if that is a playlist uri, otherwise from its trimmed name
  // and a count of the lists so named. The six playlists mix both ways with repeats of each.
  auto lists = parse_spotify_export_json(R"({"tracks":[{"artist":"A","track":"B","uri":"spotify:track:1"}],"playlists":[
      {"name":" Mix ","items":[]},
      {"name":"Mix","items":[{"track":{"trackName":"T"},"localTrack":null}]},
      {"name":"U","uri":"spotify:playlist:abc","items":[{"track":{"trackName":"1"},"localTrack":null}]},
      {"name":"U again","playlistUri":"spotify:playlist:abc","items":[{"track":{"trackName":"2"},"localTrack":null}]},
      {"name":"Bare","uri":"spotify:playlist:","description":"d","items":[{"track":{"trackName":"3"},"localTrack":null}]},
      {"name":"Mix","uri":"spotify:album:x","items":[{"track":{"trackName":"4"},"localTrack":null}]}]})");
  // The saved songs and six playlists would make seven lists; the one without songs and the second
  // one with the uri ending in abc drop out.
  ASSERT_EQ(lists.size(), 5u) << show(lists);
  EXPECT_EQ(lists[0].id, id_of("spotify:library"));
  // The first " Mix " made no list but used up number 1.
  EXPECT_EQ(lists[1].id, id_of("spotify:playlist-name:Mix:2"));
  EXPECT_EQ(lists[2].id, id_of("spotify:playlist:abc"));
  EXPECT_EQ(lists[2].tracks.front().title, "1");  // the first of a repeated uri stays
  // A playlist uri with nothing after its prefix still serves as the key.
  EXPECT_EQ(lists[3].id, id_of("spotify:playlist:"));
  EXPECT_EQ(lists[3].description, "d");
  // An album uri is no playlist uri, so the name is used. This is the third list called Mix,
  // counting the empty one.
  EXPECT_EQ(lists[4].id, id_of("spotify:playlist-name:Mix:3"));
  EXPECT_EQ(lists[0].id.size(), 71u);
  // Golden: the digests of the keys' UTF-8 bytes, without a separator.
  EXPECT_EQ(lists[0].id, "spotifydc7bcc66a18dc72e81a59e90a767393f95ab0835d3a250842fd9c1612d1fda9b");
  EXPECT_EQ(lists[1].id, "spotify8349d57faf1b5808af84a1b121b5ab700087b23ffa0ddb5e0217ce4cee9839a5");
}

TEST(SpotifyExport, TheSameSongInTwoListsIsNumberedInEach) {
  // The folded key drops the slash, so AC/DC becomes acdc. Numbering starts again in list B, which
  // gives its song the same identity as the first one in A.
  auto lists = parse_spotify_export_json(R"({"playlists":[
      {"name":"A","items":[{"track":{"trackName":"Back In Black","artistName":"AC/DC"},"localTrack":null},
                           {"track":{"trackName":"Back In Black","artistName":"AC/DC"},"localTrack":null}]},
      {"name":"B","items":[{"track":{"trackName":"Back In Black","artistName":"AC/DC"},"localTrack":null}]}]})");
  EXPECT_EQ(show(lists), "A[acdc|backinblack#1 AC/DC|Back In Black, acdc|backinblack#2 AC/DC|Back In Black]; "
                         "B[acdc|backinblack#1 AC/DC|Back In Black]");
}

TEST(IdentityKey, FoldsLettersAndDigitsOnly) {
  EXPECT_EQ(identity_key("  The Beatles ", "Hey Jude!"), "thebeatles|heyjude");
  // A title of punctuation folds to nothing and leaves the bare separator, so unrelated titles of
  // this sort share one key.
  EXPECT_EQ(identity_key("", "..."), "|");
  EXPECT_EQ(identity_key("AC/DC", "Back In Black"), "acdc|backinblack");
  EXPECT_EQ(fold_identity_text("ΣΑΣ"), "σασ");        // no final-sigma context
  // The lower case of this letter is two code points, so folding can lengthen a text.
  EXPECT_EQ(fold_identity_text("İ"), "i\u0307");
  EXPECT_EQ(fold_identity_text("Ёлка"), "ёлка");       // ё stays ё
  // Composed and decomposed accents are not unified: the same visible letter gives two different
  // keys.
  EXPECT_NE(fold_identity_text("e\u0301"), fold_identity_text("\u00e9"));
}

TEST(IdentityKey, LibraryIndexKeepsInputOrder) {
  std::vector<SavedTrack> copies = {{"k1", "Song", "Band", {}, 0, {}}, {"k2", "Other", "X", {}, 0, {}}, {"k3", "song!", "BAND", {}, 0, {}}};
  LibraryIndex index = index_library_tracks(copies);
  // k1 and k3 both fold to band|song, so three tracks make two groups.
  ASSERT_EQ(index.size(), 2u);
  ASSERT_EQ(index["band|song"].size(), 2u);
  EXPECT_EQ(index["band|song"][0]->key, "k1");
  EXPECT_EQ(index["band|song"][1]->key, "k3");
}

TEST(SpotifyExportFile, VersionAndErrors) {
  base::testing::TempDir dir;
  const std::string doc = R"({"tracks":[{"artist":"A","track":"B","uri":"spotify:track:1"}]})";
  write_file(dir.path() / "plain.json", doc);
  // The same document behind a UTF-8 byte order mark.
  write_file(dir.path() / "bom.json", "\xEF\xBB\xBF" + doc);
  auto plain = read_spotify_export(dir.path() / "plain.json");
  auto bom = read_spotify_export(dir.path() / "bom.json");
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(bom) << bom.error();
  EXPECT_EQ(plain->version, base::hex_lower(base::sha256(doc)));
  // The version is a digest of the file's bytes, mark included, while the parsed lists do not
  // depend on the mark.
  EXPECT_NE(plain->version, bom->version);
  EXPECT_EQ(plain->lists, bom->lists);

  // The byte E9 followed by a quote is not valid UTF-8, which is reported apart from the content
  // errors.
  write_file(dir.path() / "latin1.json", "{\"tracks\":[{\"artist\":\"\xE9\",\"track\":\"B\",\"uri\":\"spotify:track:1\"}]}");
  // This document parses but yields no song, and the next one is rejected by the parser; both end
  // in the same message.
  write_file(dir.path() / "empty.json", R"({"playlists":[{"name":"P","items":[]}]})");
  write_file(dir.path() / "noname.json", R"({"playlists":[{"items":[]}]})");
  ::mkfifo((dir.path() / "fifo.json").c_str(), 0600);
  EXPECT_EQ(err(read_spotify_export(dir.path() / "latin1.json")), "Файл Spotify должен быть в UTF-8");
  EXPECT_EQ(err(read_spotify_export(dir.path() / "empty.json")),
            "В файле Spotify нет музыкальных плейлистов или сохранённых песен");
  EXPECT_EQ(err(read_spotify_export(dir.path() / "noname.json")),
            "В файле Spotify нет музыкальных плейлистов или сохранённых песен");
  EXPECT_EQ(err(read_spotify_export(dir.path() / "missing.json")),
            "Не удалось открыть файл: No such file or directory (os error 2)");
  // A FIFO is refused at once instead of blocking the reader.
  EXPECT_EQ(err(read_spotify_export(dir.path() / "fifo.json")), "Не удалось открыть файл: not a regular file");
}

}  // namespace
}  // namespace desktop
