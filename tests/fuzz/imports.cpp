// The importers' readers of outside bytes. The first byte picks one: the
// plain or CSV track list, the Spotify export, the VK export text, and the
// link readers' pages and answers (Spotify and Apple Music pages, the Apple
// Music album lookup, Yandex Music playlists and albums).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "desktop/imports/import_links.hpp"
#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/spotify_import.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)desktop::parse_track_list(text, "list.csv"); break;
    case 1: (void)desktop::parse_spotify_export_json(text); break;
    case 2: (void)desktop::parse_vk_export_text(text); break;
    case 3: (void)desktop::read_spotify_page(text); break;
    case 4: (void)desktop::read_apple_playlist_page(text); break;
    default: {
      auto answer = base::json::parse(text);
      if (!answer) break;
      if (data[0] % 8 == 5) (void)desktop::read_apple_album_answer(*answer);
      if (data[0] % 8 == 6) (void)desktop::read_yandex_playlist_answer(*answer);
      if (data[0] % 8 == 7) (void)desktop::read_yandex_album_answer(*answer);
      break;
    }
  }
  return 0;
}
