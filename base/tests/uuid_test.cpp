/*
 * Checks UUID parsing, printing, generation and ordering. Parsing accepts several spellings, but
 * printing yields a single one, so the tests compare through to_string. Rejected texts are matched
 * against the full message, which makes the wording and the positions in it part of the contract.
 * Seeded random sources make generation repeatable.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/random.hpp"
#include "base/uuid.hpp"

namespace {

using base::Uuid;

// The form that to_string produces: lower case with hyphens, without braces or prefix.
constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsTheFourTextFormsInEitherCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : forms) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), kCanonical) << text;
  }
}

// Character positions count from 1 and include an opening brace, which is why x is found at 37,
// while group numbers count from 0. Only the first fault is named: in "67e5504-410b1-..." both
// leading groups have a wrong length, but group 0 is reported. The prefix is accepted in lower
// case only, and a brace without its partner is treated as a bad character.
TEST(Uuid, RejectsOtherFormsNamingTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
      {"z7e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 37"},
      {"67e55044-10b1-426f-9247-bb680e5fé0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `é` at 33"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ` ` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `U` at 1"},
      {"67e55044-10b1-426f", "invalid group count: expected 5, found 3"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 4: expected 12, found 13"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", 
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{` at 1"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
}

TEST(Uuid, NewV4SetsVersionAndVariantAndFollowsTheRandomSource) {
  // Two generators with the same seed give the same sequence, so a and b must yield equal first
  // values.
  base::SeededRandom a(7), b(7);
  Uuid x = Uuid::new_v4(a);
  EXPECT_EQ(x, Uuid::new_v4(b));
  // Generator a has moved on by one UUID, so its next value differs from x.
  EXPECT_NE(x, Uuid::new_v4(a));
  EXPECT_EQ(x.version(), 4);
  // The top two bits of byte 8 hold the variant and must be binary 10; the other six are free.
  EXPECT_EQ(x.bytes()[8] & 0xC0, 0x80);
  std::string text = x.to_string();
  EXPECT_EQ(text.size(), 36u);
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, and is where the version digit
  // stands.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(Uuid::parse(text), x);
}

TEST(Uuid, OrdersAndHashesByValue) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Uuid::new_v4());
  EXPECT_EQ(seen.size(), 100u);
  auto low = Uuid::parse("00000000-0000-0000-0000-000000000001");
  auto high = Uuid::parse("10000000-0000-0000-0000-000000000000");
  // The low value has the larger last byte and the high one the larger first byte, so this holds
  // only if comparison starts from the first byte.
  EXPECT_LT(*low, *high);
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
