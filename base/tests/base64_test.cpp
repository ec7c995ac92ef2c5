/*
 * Pins down the base64 codecs for the standard alphabet with exact padding and for the URL-safe
 * alphabet without padding. Most checks pass the decoder's result through `outcome`, which turns
 * success or error into one string, so tables can list both side by side. The tables fix the exact
 * error wording, the offset, and which error wins when several apply.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/random.hpp"

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The "ok:" prefix keeps a decoded text from being mistaken for an error message.
std::string outcome(const base::Result<std::string>& r) { return r ? "ok:" + *r : r.error(); }

TEST(Base64, EncodesTheRfcVectors) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  };
  // The last row reaches the two symbols in which the alphabets differ: FB FF BF splits into the
  // six-bit values 62, 63, 62, 63.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(std::string_view(c.bytes)), c.standard);
    EXPECT_EQ(base::base64url_encode(std::string_view(c.bytes)), c.url);
    EXPECT_EQ(outcome(base::base64_decode(c.standard)), std::string("ok:") + c.bytes);
    EXPECT_EQ(outcome(base::base64url_decode(c.url)), std::string("ok:") + c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  base::SeededRandom random(1);
  // Lengths 0 to 69 meet each remainder modulo 3, and so each kind of tail, many times.
  for (std::size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    random.fill({reinterpret_cast<std::uint8_t*>(bytes.data()), n});
    EXPECT_EQ(base::base64_decode(base::base64_encode(bytes)), bytes);
    EXPECT_EQ(base::base64url_decode(base::base64url_encode(bytes)), bytes);
  }
}

TEST(Base64, RefusesEveryByteOutsideTheAlphabet) {
  for (int v = 0; v < 256; ++v) {
    const char b = static_cast<char>(v);
    SCOPED_TRACE(v);
    // Six symbols carry 36 bits, which is four bytes and four spare bits. The final 'A' is zero,
    // so the spare bits are clear and only `b`, at offset 2, decides the outcome.
    const std::string mid = std::string("AA") + b + "AAA";
    const std::string symbol_error = "Invalid symbol " + std::to_string(v) + ", offset 2.";

    // The view leaves out the literal's terminator, so byte 0 counts as outside the alphabet.
    const bool standard = kStandard.find(b) != std::string_view::npos;
    EXPECT_EQ(outcome(base::base64_decode(mid + "==")).starts_with("ok:"), standard);
    if (!standard) {
      EXPECT_EQ(outcome(base::base64_decode(mid + "==")), symbol_error);
    }

    const bool url = kUrlSafe.find(b) != std::string_view::npos;
    EXPECT_EQ(outcome(base::base64url_decode(mid)).starts_with("ok:"), url);
    // Dropping leftovers relaxes the tail only; a foreign symbol is still refused.
    EXPECT_EQ(outcome(base::base64url_decode(mid, base::Base64Tail::DropLeftover)).starts_with("ok:"), url);
    if (!url) {
      EXPECT_EQ(outcome(base::base64url_decode(mid)), symbol_error);
      EXPECT_EQ(outcome(base::base64url_decode(mid, base::Base64Tail::DropLeftover)), symbol_error);
    }
  }
}

TEST(Base64, StandardPaddingIsExact) {
  struct Case {
    const char* text;
    const char* result;
  };
  // In "Zh==" the 'h' is 33, binary 100001, and its low four bits belong to no byte, so they must
  // be zero. "Zm9v#" and "Zm9vZ" both have five characters, yet the first reports the bad symbol:
  // that error takes precedence over the length.
  const Case cases[] = {
      {"Zg==", "ok:f"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm=8", "Invalid symbol 61, offset 2."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v#", "Invalid symbol 35, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm8=", "ok:fo"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(base::base64_decode(c.text)), c.result) << c.text;
}

TEST(Base64, UrlSafeForbidsPaddingAndUnusedBits) {
  struct Case {
    const char* text;
    const char* strict;
    const char* drop_leftover;
  };
  // `DropLeftover` ignores nonzero spare bits and a lone final symbol: "_-9" leaves the bits 01
  // over, and the last 'Z' of "Zm9vZ" holds six bits, too few for a byte. Padding fails in both
  // modes, but with different messages.
  const Case cases[] = {
      {"Zm8", "ok:fo", "ok:fo"},
      {"Zg==", "Invalid padding", "Invalid symbol 61, offset 2."},
      {"Zm8=", "Invalid padding", "Invalid symbol 61, offset 3."},
      {"Zh", "Invalid last symbol 104, offset 1.", "ok:f"},
      {"_-8", "ok:\xff\xef", "ok:\xff\xef"},
      {"_-9", "Invalid last symbol 57, offset 2.", "ok:\xff\xef"},
      {"Zm9vZ", "Invalid input length: 5", "ok:foo"},
      {"Z", "Invalid input length: 1", "ok:"},
      {"Zm+v", "Invalid symbol 43, offset 2.", "Invalid symbol 43, offset 2."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(base::base64url_decode(c.text)), c.strict) << c.text;
    EXPECT_EQ(outcome(base::base64url_decode(c.text, base::Base64Tail::DropLeftover)), c.drop_leftover) << c.text;
  }
}

}  // namespace
