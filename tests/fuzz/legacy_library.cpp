// The older library files the migration reads once. The first byte picks the
// file (one of the four JSON arrays, a "listens.jsonl", or one file of the
// "offline" or "imports" folder); the rest is its content. Every value it
// accepts is stored as sorted JSON, which must read back to the same value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_store.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array kNames = {desktop::kLikesCollection,     desktop::kPlaysCollection,
                                 desktop::kBlacklistCollection, desktop::kPlaylistsCollection,
                                 desktop::kListensCollection,   desktop::kOfflineCollection,
                                 desktop::kImportsCollection};
  const std::string_view name = kNames[data[0] % kNames.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto values = desktop::read_legacy_collection(name, bytes);
  if (!values) return 0;
  for (const base::json::Value& value : *values) {
    const std::string stored = base::json::to_string_sorted(value);
    auto back = base::json::parse(stored);
    FUZZ_CHECK(back.has_value() && base::json::to_string_sorted(*back) == stored);
  }
  return 0;
}
