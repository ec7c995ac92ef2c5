// The vibe store's files. The first byte picks one: `vibes.json` (what is
// read, written again, reads back to the same values) or `embeddings.bin`
// (the records read, written again, read back whole and equal).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/taste/vibe_store.hpp"
#include "fuzz_check.hpp"

namespace {

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

void vibes(std::string_view text) {
  auto read = desktop::parse_vibes(text);
  if (!read) return;
  auto back = desktop::parse_vibes(desktop::encode_vibes(*read));
  FUZZ_CHECK(back.has_value() && back->size() == read->size());
  for (const auto& [key, v] : *read) {
    auto found = back->find(key);
    FUZZ_CHECK(found != back->end());
    FUZZ_CHECK(found->second == v);
  }
}

void embeddings(std::string_view bytes) {
  std::size_t complete = 0;
  auto read = desktop::read_embedding_records(bytes, complete);
  FUZZ_CHECK(complete <= bytes.size());
  std::string written;
  for (const auto& [key, e] : read) written += desktop::encode_embedding_record(key, e);
  std::size_t again = 0;
  auto back = desktop::read_embedding_records(written, again);
  FUZZ_CHECK(again == written.size() && back.size() == read.size());
  for (const auto& [key, e] : read) {
    auto found = back.find(key);
    FUZZ_CHECK(found != back.end() && found->second.size() == e.size());
    for (std::size_t i = 0; i < e.size(); ++i) FUZZ_CHECK(same_bits(found->second[i], e[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    vibes(rest);
  } else {
    embeddings(rest);
  }
  return 0;
}
