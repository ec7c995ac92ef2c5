/*
 * Derives integers, ranges and fractions from a single operation, filling a buffer with random
 * bytes. One source asks OpenSSL, the other runs a seeded generator whose output repeats for the
 * same seed.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/panic.hpp"

namespace base {

std::uint32_t Random::next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

std::uint64_t Random::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::uint64_t Random::below(std::uint64_t n) {
  if (n <= 1) return 0;
  // Reject the top partial block so every residue is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t v = next_u64();
    // For n = 10 the largest 64-bit number leaves remainder 5, so limit ends in 610 and the last
    // six numbers are redrawn. What remains is a whole number of tens.
    if (v < limit) return v % n;
  }
}

std::int64_t Random::between(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  // Unsigned subtraction cannot overflow. From -3 to 4 the span is 7, so the offset is drawn from
  // 0 to 7 and both ends can occur. For the full range, span + 1 would wrap to 0, hence the direct
  // draw.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const std::uint64_t offset =
      span == std::numeric_limits<std::uint64_t>::max() ? next_u64() : below(span + 1);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

double Random::uniform(double lo, double hi) {
  // A double holds 53 significant bits, so the top 53 are kept and scaled exactly into 0 up to,
  // but not including, 1.
  const double unit = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  double v = lo + (hi - lo) * unit;
  // Rounding can land exactly on hi; keep the interval half-open.
  return v < hi ? v : lo;
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    panic("the system random generator failed");
  }
}

namespace {
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
  // Each call advances seed through the reference, so the four words differ.
  for (auto& s : s_) s = splitmix64(seed);
}

SeededRandom::SeededRandom(Random& source) {
  // xoshiro never leaves the all-zero state; redraw in that (unlikely) case.
  do {
    std::uint8_t bytes[sizeof s_];
    source.fill(bytes);
    std::memcpy(s_, bytes, sizeof s_);
  } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);
}

std::uint64_t SeededRandom::step() {
  // The result and t both need the old s_[1], so they are taken before the mixing overwrites it.
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t v = step();
    // The unused bytes of a last, partial word are dropped: 10 bytes take two steps. Splitting a
    // request differently can therefore change the bytes that follow.
    std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &v, n);
    i += n;
  }
}

Random& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace base
