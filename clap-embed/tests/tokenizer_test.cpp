// The tokenizer on a small tokenizer.json whose encodings were worked out by
// hand: byte-level split (with its look-ahead), merges by rank, the unknown
// token, added tokens, the post-processor, truncation and padding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex.h>

#include "base/file.hpp"
#include "clap_embed/tokenizer.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace clap_embed {
namespace {

using Ids = std::vector<std::uint32_t>;

std::string fixture() { return *base::read_file(CORVASH_TEST_DATA "/tokenizer.json"); }

std::string with(std::string json, std::string_view from, std::string_view to) {
  auto at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) json.replace(at, from.size(), to);
  return json;
}

TEST(Tokenizer, EncodesTheHandWorkedCases) {
  auto tok = Tokenizer::from_file(CORVASH_TEST_DATA "/tokenizer.json");
  ASSERT_TRUE(tok.has_value()) << tok.error().text();
  struct Case {
    std::string text;
    Ids plain;
  };
  const Case cases[] = {
      {"hi there!", {11, 16, 10}},  // "hi" "Ġthere" "!": five merges make "Ġthere"
      {"there", {7, 13, 15}},       // no "Ġt" without the space: t he re
      {"hi  there", {11, 6, 16}},   // the first space stands alone (\s+(?!\S))
      {"hot", {4, 17, 7}},          // no merge applies
      {"hi x", {11, 6, 3}},         // x is not in the vocabulary: <unk>
      {"é", {20}},                  // bytes C3 A9 as "Ã©"
      {"hi 12", {11, 23, 22}},      // " 12" is one number piece, "Ġ 1" merges
      {"<s>hi", {0, 11}},           // an added token is matched before splitting
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tok->encode(c.text, false).value(), c.plain);
    Ids special{0};
    special.insert(special.end(), c.plain.begin(), c.plain.end());
    special.push_back(2);
    EXPECT_EQ(tok->encode(c.text, true).value(), special);
  }
}

TEST(Tokenizer, TruncationAndPaddingAsTheFileSays) {
  struct Case {
    std::string truncation;
    std::string padding;
    std::string text;
    Ids ids;
  };
  const Case cases[] = {
      {R"({"direction":"Right","max_length":4,"strategy":"LongestFirst","stride":0})", "null", "hi there! hot",
       {0, 11, 16, 2}},
      {R"({"direction":"Left","max_length":4,"strategy":"LongestFirst","stride":0})", "null", "hi there! hot",
       {0, 17, 7, 2}},  // "Ġ h o t" ends the text: its last two kept
      {"null", R"({"strategy":{"Fixed":8},"direction":"Right","pad_to_multiple_of":null,"pad_id":1,"pad_type_id":0,"pad_token":"<pad>"})",
       "hi", {0, 11, 2, 1, 1, 1, 1, 1}},
      {"null", R"({"strategy":"BatchLongest","direction":"Left","pad_to_multiple_of":4,"pad_id":1,"pad_type_id":0,"pad_token":"<pad>"})",
       "hi", {1, 0, 11, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.truncation + c.padding);
    auto json = with(with(fixture(), R"("truncation": null)", R"("truncation": )" + c.truncation),
                     R"("padding": null)", R"("padding": )" + c.padding);
    auto tok = Tokenizer::from_json(json);
    ASSERT_TRUE(tok.has_value()) << tok.error().text();
    EXPECT_EQ(tok->encode(c.text, true).value(), c.ids);
  }
}

TEST(Tokenizer, TemplateProcessingAndNormaliserSteps) {
  auto json = with(fixture(), R"("normalizer": null)",
                   R"("normalizer": {"type":"Sequence","normalizers":[{"type":"Strip","strip_left":true,"strip_right":true},{"type":"Lowercase"}]})");
  json = with(json, R"("post_processor": {"type": "RobertaProcessing")",
              R"("post_processor": {"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"</s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],"pair":[],"special_tokens":{"</s>":{"id":"</s>","ids":[2],"tokens":["</s>"]}}}, "unused": {"type": "RobertaProcessing")");
  auto tok = Tokenizer::from_json(json);
  ASSERT_TRUE(tok.has_value()) << tok.error().text();
  EXPECT_EQ(tok->encode("  HI There! ", true).value(), (Ids{2, 11, 16, 10}));
}

TEST(Tokenizer, UnreadableOrUnknownDefinitionsAreRefused) {
  base::testing::TempDir tmp;
  auto missing = Tokenizer::from_file(tmp.path() / "tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ClapError::Kind::Tokenizer);
  EXPECT_EQ(missing.error().text(), "loading tokenizer: No such file or directory (os error 2)");

  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {with(fixture(), R"("type": "BPE")", R"("type": "WordPiece")"), "unsupported model type `WordPiece`"},
      {with(fixture(), R"("type": "ByteLevel", "add_prefix_space": false)", R"("type": "Metaspace", "x": false)"),
       "unsupported pre_tokenizer type `Metaspace`"},
      {with(fixture(), R"("normalizer": null)", R"("normalizer": {"type": "NFD"})"),
       "unsupported normalizer type `NFD`"},
      {with(fixture(), R"("Ġthe re")", R"("Ġthe zz")"),
       "merge `Ġthe zz` names a token that is not in the vocabulary"},
      {"[]", "the file holds an array, expected an object"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tok.has_value()) << c.text;
    EXPECT_EQ(tok.error().text(), "loading tokenizer: " + c.text);
  }
  auto broken = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().text(), ::testing::StartsWith("loading tokenizer: "));
}

// The regular-expression library must not stand in for the C library's
// POSIX functions (it exports the same names) anywhere in the program.
TEST(Tokenizer, LeavesThePosixRegexFunctionsToTheCLibrary) {
  auto tok = Tokenizer::from_file(CORVASH_TEST_DATA "/tokenizer.json");
  ASSERT_TRUE(tok.has_value());
  ASSERT_TRUE(tok->encode("hi there", true).has_value());
  regex_t re;
  ASSERT_EQ(regcomp(&re, "^[0-9a-f]{8}-[0-9]+$", REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(regexec(&re, "0123abcd-42", 0, nullptr, 0), 0);
  EXPECT_EQ(regexec(&re, "0123abcd-x", 0, nullptr, 0), REG_NOMATCH);
  regfree(&re);
  EXPECT_THAT("67e55044-10b1", ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}"));
}

}  // namespace
}  // namespace clap_embed
