/*
 * Pins down the text helpers on UTF-8 input: case mapping, character classes, trimming and
 * cutting, escaping, normalisation, and validation or repair of broken bytes. Most tests walk a
 * table of inputs and exact outputs. Two kinds of helper are kept apart throughout: those that
 * follow Unicode rules, and the ASCII ones that must leave bytes outside ASCII untouched.
 * Malformed input is part of the contract, so several tests feed invalid bytes on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace {

namespace text = base::text;

// Lowercasing needs the whole string, because a capital sigma becomes the final form only when a
// cased letter comes before it and none follows. Case-ignorable characters are skipped in that
// search: in "ΑΣ'Α" the apostrophe is passed over, the Α behind it is found, and the sigma takes
// its ordinary form.
TEST(Text, LowercasesWithFullUnicodeMappings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ПРИВЕТ, Мир Ёж", "привет, мир ёж"},
      {"İstanbul", "i\u0307stanbul"},  // no Turkish tailoring
      {"ISPARTA", "isparta"},
      {"ΟΔΟΣ", "οδος"},                // word-final sigma
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"Σ", "σ"},                      // no cased letter before it
      {"ΑΣΑ", "ασα"},
      {"Α.Σ", "α.ς"},                  // "." is case-ignorable
      {"ΑΣ'Α", "ασ'α"},
      {"STRAẞE", "straße"},
      {"ǅ", "ǆ"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lowercase(c.in), c.out) << c.in;
}

// A single character has no neighbours, so sigma takes its ordinary form here. The result is a
// string because one character can map to several, as ß does to SS.
TEST(Text, CharLowercaseHasNoContext) {
  EXPECT_EQ(text::char_to_lowercase(U'Σ'), "σ");
  EXPECT_EQ(text::char_to_lowercase(U'İ'), "i\u0307");
  EXPECT_EQ(text::char_to_lowercase(U'Я'), "я");
  EXPECT_EQ(text::char_to_uppercase(U'ß'), "SS");
  EXPECT_EQ(text::char_to_uppercase(U'я'), "Я");
  EXPECT_EQ(text::char_to_uppercase(U'7'), "7");
  EXPECT_EQ(text::char_to_lowercase(U'7'), "7");
}

TEST(Text, CharacterClasses) {
  struct Case {
    char32_t c;
    // The classes are independent flags and not exclusive: a Roman numeral is both alphabetic and
    // numeric, and a tab is both white space and a control.
    bool alphabetic, numeric, whitespace, control;
  };
  const Case cases[] = {
      {U'a', true, false, false, false},      {U'Z', true, false, false, false},
      {U'я', true, false, false, false},      {U'中', true, false, false, false},
      {U'7', false, true, false, false},      {U'٣', false, true, false, false},  // Nd
      {U'Ⅻ', true, true, false, false},       // Nl, also Alphabetic
      {U'½', false, true, false, false},      // No
      {U'\u0301', false, false, false, false},  // combining mark
      {U'_', false, false, false, false},     {U'-', false, false, false, false},
      {U' ', false, false, true, false},      {U'\t', false, false, true, true},
      {U'\n', false, false, true, true},      {U'\u00A0', false, false, true, false},  // NBSP
      {U'\u3000', false, false, true, false},  // ideographic space
      {U'\u2003', false, false, true, false},  {U'\u0085', false, false, true, true},
      {U'\u200B', false, false, false, false},  // zero-width space is no white space
      {U'\uFEFF', false, false, false, false},  {U'\u007F', false, false, false, true},
      {U'\u0000', false, false, false, true},   {U'\u200E', false, false, false, false},  // Cf
  };
  for (const auto& c : cases) {
    // Many of the characters are invisible, so a failure names the code point in hexadecimal.
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.c));
    EXPECT_EQ(text::is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(text::is_numeric(c.c), c.numeric);
    // The table has no column for this class, because it must be exactly the union of the two
    // before it.
    EXPECT_EQ(text::is_alphanumeric(c.c), c.alphabetic || c.numeric);
    EXPECT_EQ(text::is_whitespace(c.c), c.whitespace);
    EXPECT_EQ(text::is_control(c.c), c.control);
  }
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim(" \u3000\t привет мир\u00A0\n"), "привет мир");
  EXPECT_EQ(text::trim_start("\u00A0x "), "x ");
  EXPECT_EQ(text::trim_end(" x\u2003"), " x");
  // The zero-width space lacks the White_Space property, so it stays at both ends.
  EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(text::trim(" \u3000 "), "");
  // An invalid byte counts as content: trimming removes the space after it, stops there and leaves
  // the byte unchanged.
  EXPECT_EQ(text::trim("x\xff "), "x\xff");
  // A run of separators counts as one, and those at the ends add no empty pieces.
  EXPECT_EQ(text::split_whitespace(" один\u3000 два\u00A0\u00A0three "),
            (std::vector<std::string_view>{"один", "два", "three"}));
  EXPECT_TRUE(text::split_whitespace(" \t ").empty());
}

// The limit counts code points, not bytes: 2 of "Кино" are 4 bytes, and 3 of "漢字😀x" are 3 + 3 + 4
// = 10 bytes. A limit beyond the length or of zero is allowed.
TEST(Text, FirstCharsCutsOnACharacterBoundary) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  const Case cases[] = {
      {"", 3, ""}, {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"Кино", 2, "Ки"}, {"漢字😀x", 3, "漢字😀"}, {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::first_chars(c.in, c.max), c.out) << c.in << " " << c.max;
}

// After a match the search resumes behind it: in "aaa" the pair at 0 is replaced, the search goes
// on at 2, and the single letter left there is copied, which gives "ba".
TEST(Text, ReplaceAllIsLeftToRightWithoutOverlap) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
  };
  const Case cases[] = {
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"schsch", "sch", "sh", "shsh"},
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
      {"abab", "b", "", "aa"},
      {"jj", "j", "dzh", "dzhdzh"},  // the replacement is not searched again
  };
  for (const auto& c : cases) EXPECT_EQ(text::replace_all(c.in, c.from, c.to), c.out) << c.in << " " << c.from;
}

TEST(Text, QuotedDebugEscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Кино и \"Рок\"", R"("Кино и \"Рок\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"\xC2\x9F", R"("\u{9f}")"},  // a C1 control
      {"café ü 漢", R"("café ü 漢")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted_debug(c.in), c.out) << c.in;
  // The view needs an explicit length, since one built from the bare literal would end at the NUL.
  EXPECT_EQ(text::quoted_debug(std::string_view("a\0b", 3)), R"("a\0b")");
}

TEST(Text, Normalisation) {
  EXPECT_EQ(text::to_nfc("e\u0301"), "\u00E9");
  // The fi ligature has only a compatibility decomposition, so NFC keeps it and NFKC in the next
  // line splits it into two letters.
  EXPECT_EQ(text::to_nfc("\uFB01"), "\uFB01");
  EXPECT_EQ(text::to_nfkc("\uFB01"), "fi");
  EXPECT_EQ(text::to_nfkc("Ⅻ \uFF21"), "XII A");
  EXPECT_EQ(text::to_nfkc("й"), "й");
}

// The error text tells two faults apart. A sequence broken by a wrong byte is invalid, and the
// count covers the bytes that were still a possible start: 2 for E2 82 followed by x. A sequence
// cut off by the end of the input is incomplete. The index is that of the first bad byte, counted
// from 0.
TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr when valid
  };
  const Case cases[] = {
      {"a\u044f\u20ac\U0001F600", nullptr},
      {"", nullptr},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = text::check_utf8(c.bytes);
    // The yes-or-no check and the one with an error text must agree on each input.
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.error == nullptr) << c.bytes;
    if (c.error) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(Text, LossyDecodingAndCodePoints) {
  // One replacement character stands for each broken sequence, not for each byte: E2 82, FF and
  // the cut-off F0 9F 98 give three in all.
  EXPECT_EQ(text::from_utf8_lossy("a\xe2\x82xb\xff\xf0\x9f\x98"), "a\uFFFDxb\uFFFD\uFFFD");
  EXPECT_EQ(text::from_utf8_lossy("путь/файл"), "путь/файл");

  std::vector<char32_t> points;
  std::vector<std::size_t> offsets;
  // Offsets are byte positions of the source: after 1, 2 and 4 bytes the invalid byte sits at 7.
  // It is read as U+FFFD but advances by the single byte it occupies, so the last character is at
  // 8.
  const auto cps = text::code_points("aя\U0001F600\xff!");
  for (auto it = cps.begin(); it != cps.end(); ++it) {
    points.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(points, (std::vector<char32_t>{U'a', U'я', U'\U0001F600', U'\uFFFD', U'!'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 7, 8}));

  std::string out;
  // The four characters take one, two, three and four bytes in turn, so each encoded length is
  // covered.
  for (char32_t c : {U'A', U'ё', U'€', U'\U0001F600'}) text::append_utf8(out, c);
  EXPECT_EQ(out, "Aё€\U0001F600");
}

TEST(Text, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_TRUE(text::eq_ignore_ascii_case("MP3", "mp3"));
  // These two differ only in Unicode case, which an ASCII comparison must treat as a difference.
  EXPECT_FALSE(text::eq_ignore_ascii_case("Я", "я"));
  EXPECT_FALSE(text::eq_ignore_ascii_case("mp3", "mp4"));
  EXPECT_EQ(text::to_ascii_lowercase("ÀBc Д"), "Àbc Д");
  EXPECT_EQ(text::to_ascii_uppercase("mp3 ё"), "MP3 ё");
  EXPECT_TRUE(text::starts_with_ignore_ascii_case("HTTPS://x", "https://"));
  EXPECT_TRUE(text::ends_with_ignore_ascii_case("song.MP3", ".mp3"));
  // The text is shorter than the suffix, so the answer must be false without reading before its
  // start.
  EXPECT_FALSE(text::ends_with_ignore_ascii_case("p3", ".mp3"));
}

}  // namespace
