#pragma once
// Embeddings for the taste tests: basis vectors and unit vectors at a chosen
// similarity to one, so that each case states the dot products it relies on.
#include <cmath>
#include <cstddef>
#include <vector>

#include "desktop/taste/vibe_store.hpp"

namespace desktop::testing {

inline Embedding basis(std::size_t at, std::size_t n = 512) {
  Embedding e(n, 0.0f);
  e[at] = 1.0f;
  return e;
}

// Unit length, `cos` along axis `along` and the rest along axis `aside`:
// its dot product with basis(along) is exactly `cos` (as an f32).
inline Embedding towards(std::size_t along, float cos, std::size_t aside, std::size_t n = 512) {
  Embedding e(n, 0.0f);
  e[along] = cos;
  e[aside] = std::sqrt(std::max(0.0f, 1.0f - cos * cos));
  return e;
}

}  // namespace desktop::testing
