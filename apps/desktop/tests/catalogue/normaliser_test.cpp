/*
 * Pins down how catalogue results are matched by text when names differ in script, spelling,
 * credits or version marks. Artist credits are split into lower-case parts, and names become
 * phonetic keys in which Cyrillic and Latin spellings can meet. Bigram similarity compares two
 * texts; artist scoring and the choice of the closest part work on split credits, while the
 * same-title search strips suffixes, compares keys and passes over alternate versions. The tests
 * share no state, and most are tables whose failures print the input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/catalogue/itunes.hpp"
#include "desktop/online/streaming.hpp"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

TEST(SplitArtistCredit, EverySeparatorWithItsSpacesInAnyCase) {
  struct Case {
    const char* credit;
    std::vector<std::string> parts;
  };
  // Separators match in any case, and the Cyrillic "и" counts as one. The surrounding spaces
  // belong to the separator, so a credit that starts with "Feat." or ends in "x" stays whole.
  const Case cases[] = {
      {"Anna Feat. Boris", {"anna", "boris"}},
      {"A, B feat. C x D и Е and F", {"a", "b", "c", "d", "е", "f"}},
      {"A & B feat C ft. D", {"a", "b", "c", "d"}},
      {"Anna X Boris AND Clara", {"anna", "boris", "clara"}},
      {"Sun & Moon Band", {"sun", "moon band"}},
      {"", {""}},
      // Without its spaces a separator does not split.
      {"A&B", {"a&b"}},
      {"Anna x", {"anna x"}},
      {"Feat. Boris", {"feat. boris"}},
      // Empty pieces stay, trimmed.
      {"A &  & B", {"a", "", "b"}},
      {"  Ёлка  ", {"ёлка"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_artist_credit(c.credit), c.parts) << c.credit;
}

TEST(PhoneticKey, ScriptsAndSoundAlikeLettersMeet) {
  struct Case {
    const char* text;
    const char* key;
  };
  // Spaces and punctuation vanish, digits stay, and Latin sounds are folded: "qu" to "kv", "ph" to
  // "f", "j" to "dzh". Keying is not repeatable: "Yes" gives "ies", but "ies" gives "is", so a
  // finished key must not be keyed again.
  const Case cases[] = {
      {"Квест", "kvest"},  {"Quest", "kvest"},       {"Фил", "fil"},       {"Phil", "fil"},
      {"Джаз", "dzhaz"},   {"Jaz", "dzhaz"},         {"Тимми", "timmi"},   {"Timmy", "timmi"},
      {"Ёж", "ezh"},       {"Yozh", "iozh"},         {" - !? ", ""},       {"Schism", "shism"},
      {"Чех", "khekh"}, {"AC/DC 2", "akdk2"},   {"Café Über", "kaféüber"},
      {"Київ", "kiїv"},    {"Yes", "ies"},           {"ies", "is"},        {"Rock'n'Roll", "roknroll"},
  };
  for (const auto& c : cases) EXPECT_EQ(phonetic_key(c.text), c.key) << c.text;
}

TEST(BigramSimilarity, SharedPairsWithTheFirstLetterRule) {
  struct Case {
    const char* first;
    const char* second;
    float value;
  };
  // The value is twice the shared pairs over the pairs of both texts, times 0.6 when the first
  // letters differ. For "bcd" and "abcd" that is 2 × 2 / (2 + 3) = 0.8, then 0.48. Equal single
  // letters give 1 although they have no pairs, but two empty texts give 0.
  const Case cases[] = {
      {"abc", "xbc", 0.3f},      // 2 × 1 / 4 = 0.5, different first letters
      {"aaaa", "aa", 0.5f},      // the one "aa" of the second text is used once
      {"a", "a", 1.0f},          {"", "", 0.0f},           {"a", "b", 0.0f},
      {"a", "", 0.0f},           {"kvest", "kvest", 1.0f}, {"ab", "ba", 0.0f},
      {"abcd", "abxd", 2.0f * 1 / 6}, {"ab", "a", 0.0f},   {"жук", "жук", 1.0f},
      {"bcd", "abcd", 0.8f * 0.6f},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(bigram_similarity(c.first, c.second), FloatEq(c.value)) << c.first << " / " << c.second;
    // The order of the arguments must not change the value.
    EXPECT_THAT(bigram_similarity(c.second, c.first), FloatEq(c.value)) << c.second << " / " << c.first;
  }
}

TEST(ClosestArtistPart, BestSoundingPartTiesToTheLater) {
  EXPECT_EQ(closest_artist_part("Boris", "Anna & Boris Band"), "boris band");
  // An empty name resembles no part, so all three tie and the last one is returned.
  EXPECT_EQ(closest_artist_part("", "Anna & Boris & Clara"), "clara");
  EXPECT_EQ(closest_artist_part("Борис", "Boris feat. Anna"), "boris");
  EXPECT_EQ(closest_artist_part("Anna", "ANNA"), "anna");
}

TEST(StripTitleSuffix, CutsAtTheEarliestMarker) {
  struct Case {
    const char* title;
    const char* stripped;
  };
  // A marker needs the space before it, so "Song(Live)" and "Song-Title" stay whole. The cut comes
  // before the trimming: in " (Intro)" the leading space still counts and nothing is left.
  const Case cases[] = {
      {"Song - Remastered (2011)", "Song"},
      {"Song (Live) - Edit", "Song"},
      {"Song [Demo]", "Song"},
      {"Song(Live)", "Song(Live)"},
      {"  Song  ", "Song"},
      {" (Intro)", ""},
      {"Song-Title", "Song-Title"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_title_suffix(c.title), c.stripped) << c.title;
}

TEST(IsAlternateVersion, SubstringsOfTheFourteenWords) {
  struct Case {
    const char* title;
    bool alternate;
  };
  // Words are found inside longer ones: "Alive" holds "live" and "Discover" holds "cover". A bare
  // "mix" or "edit" is not enough, as "Mixtape" and "Edit Me" show.
  const Case cases[] = {
      {"Alive", true},          {"Discover", true},       {"Demons", true},
      {"Track (Radio Edit)", true}, {"Track (Club Mix)", true}, {"Mixtape", false},
      {"Edit Me", false},       {"SPED UP", true},         {"Song - 2011 Remaster", true},
      {"Song", false},          {"Karaoke Night", true},   {"Slowed + Reverb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_alternate_version(c.title), c.alternate) << c.title;
}

ItunesSong song(std::string track_name, std::string artist = "Artist") {
  ItunesSong s;
  s.artistName = std::move(artist);
  s.trackName = std::move(track_name);
  return s;
}

TEST(FindSameTitle, SkipsAlternateVersionsOfTheSameSong) {
  const ItunesSong wanted = song("Song");
  // All three titles strip to "Song", so only the version check rejects the first two. The third
  // has another artist and is still taken: artists are not compared here.
  const std::vector<ItunesSong> candidates = {song("Song (Live)"), song("Song - 2011 Remaster"), song("Song", "B")};
  // Addresses are compared because the function returns a reference into the list, or to the
  // wanted song when nothing fits. The result must not outlive either argument.
  EXPECT_EQ(&find_same_title(wanted, candidates), &candidates[2]);

  const std::vector<ItunesSong> only_variants = {song("Song (Live)"), song("Other")};
  EXPECT_EQ(&find_same_title(wanted, only_variants), &wanted);

  // Keys compare after stripping and keying: Cyrillic meets Latin.
  const std::vector<ItunesSong> transliterated = {song("Kvest (feat. X)")};
  EXPECT_EQ(&find_same_title(song("Квест"), transliterated), &transliterated[0]);

  // Two empty keys are equal.
  const std::vector<ItunesSong> empty = {song("!!")};
  EXPECT_EQ(&find_same_title(song(""), empty), &empty[0]);
}

TEST(CompactTextKey, LettersAndDigitsWithoutTransliteration) {
  EXPECT_EQ(compact_text_key("The Band – Song Name! 2"), "thebandsongname2");
  EXPECT_EQ(compact_text_key("Привет, Мир"), "приветмир");
  EXPECT_EQ(compact_text_key("ΟΔΟΣ"), "οδος");  // word-final sigma
  EXPECT_EQ(compact_text_key(""), "");
}

TEST(CatalogueQueryVariants, TransliterationOnlyForLowerCaseRussian) {
  EXPECT_THAT(catalogue_query_variants("Queen 2"), ElementsAre("Queen 2"));
  EXPECT_THAT(catalogue_query_variants("кино"), ElementsAre("кино", "kino"));
  // The third form joins the transliterated words. A single word gets no such form, since it would
  // repeat the second.
  EXPECT_THAT(catalogue_query_variants("группа кино"), ElementsAre("группа кино", "gruppa kino", "gruppakino"));
  EXPECT_THAT(catalogue_query_variants("КИНО"), ElementsAre("КИНО"));
  // Capital Cyrillic letters pass through unchanged, so this variant mixes scripts, and "КИНО"
  // above gains no variant at all.
  EXPECT_THAT(catalogue_query_variants("Кино"), ElementsAre("Кино", "Кino"));
}

TEST(ScoreArtistMatch, BestOfTheWholeCreditAndEachArtist) {
  struct Case {
    const char* wanted_key;
    const char* credit;
    float score;
  };
  // The first argument is already a phonetic key, while the credit is keyed inside. An empty key
  // on either side scores 0, even when both are empty.
  const Case cases[] = {
      {"boris", "Anna & Boris", 1.0f},
      {"boris", "Anna feat. Борис", 1.0f},
      {"boris", "", 0.0f},
      {"boris", "!!!", 0.0f},
      {"", "Boris", 0.0f},
      {"", "", 0.0f},
      {"boris", "Boris", 1.0f},
  };
  for (const auto& c : cases) EXPECT_THAT(score_artist_match(c.wanted_key, c.credit), FloatEq(c.score)) << c.credit;
  // The whole credit counts too: here it beats each part.
  EXPECT_GT(score_artist_match(phonetic_key("Anna Boris"), "Anna & Boris"),
            score_artist_match(phonetic_key("Anna Boris"), "Anna"));
}

}  // namespace
}  // namespace desktop
