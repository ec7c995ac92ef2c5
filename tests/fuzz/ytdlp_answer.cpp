// What yt-dlp prints. The first byte picks the reader: even, the search
// answer (parse_ytdlp_response, the source from the byte); odd, the flat
// playlist of a link import, handed over as the tool's output.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>
#include <chrono>
#include <string>
#include <string_view>

#include "desktop/catalogue/youtube_search.hpp"
#include "desktop/imports/import_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto kind = desktop::kCatalogueSources[(data[0] / 2) % desktop::kCatalogueSources.size()];
    (void)desktop::parse_ytdlp_response(output, kind);
    return 0;
  }
  desktop::YtdlpRun run = [&](const std::vector<std::string>&, std::chrono::milliseconds)
      -> std::expected<std::string, desktop::YtdlpError> { return std::string(output); };
  (void)desktop::import_with_ytdlp_playlist("https://example.org/playlist", run);
  return 0;
}
