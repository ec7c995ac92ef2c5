#pragma once
// Injectable source of randomness. Modules whose behaviour depends on chance
// take a `Random&` so that tests can pass a seeded one; production code passes
// `system_random()`.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace base {

class Random {
 public:
  virtual ~Random() = default;

  // Fills `out` with uniformly random bytes.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // Uniform in [0, n); 0 when n is 0. Unbiased (rejection sampling).
  std::uint64_t below(std::uint64_t n);
  // Uniform in [lo, hi], both ends included; lo when hi < lo.
  std::int64_t between(std::int64_t lo, std::int64_t hi);
  // Uniform double in [lo, hi), with 53 random bits.
  double uniform(double lo, double hi);

  // Fisher-Yates from the end: for i from the last index down to 1, swap
  // element i with one drawn from [0, i].
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      std::size_t j = static_cast<std::size_t>(below(i));
      using std::swap;
      swap(items[i - 1], items[j]);
    }
  }

  // A uniformly chosen element, or nullptr for an empty list.
  template <class T>
  T* choose(std::span<T> items) {
    if (items.empty()) return nullptr;
    return &items[static_cast<std::size_t>(below(items.size()))];
  }
};

// Operating-system randomness (OpenSSL's generator). Safe to share between
// threads.
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// Deterministic generator (xoshiro256**) for tests and for callers that need a
// reproducible sequence. Not for secrets; not safe to share between threads.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed);
  // The whole 256-bit state from `source`, for a sequence nobody can guess
  // that one thread then draws from cheaply.
  explicit SeededRandom(Random& source);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t step();
  std::uint64_t s_[4];
};

// The process-wide system source.
Random& system_random();

}  // namespace base
