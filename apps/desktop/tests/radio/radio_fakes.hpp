#pragma once
// Test support of the radio: a yt-dlp stand-in that answers by what it is
// asked (a search with the listing stored for its query, a video's mix with
// the listing stored for that video, a download with a real MP3 file unless
// the video is marked to fail or held), and listing entries.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "nlohmann/json.hpp"
#include "platform/testkit/fake_program.hpp"

namespace desktop::testing {

struct Listed {
  std::string id;
  std::string title;
  std::string artist;
  int duration = 200;
};

// The single JSON answer of a flat listing.
inline std::string listing(const std::vector<Listed>& entries) {
  nlohmann::ordered_json out;
  out["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    out["entries"].push_back({{"id", e.id}, {"title", e.title}, {"channel", e.artist}, {"duration", e.duration}});
  }
  return out.dump();
}

class RadioTool : public platform::testkit::ScriptedProgram {
 public:
  // `audio`: the file every download writes.
  explicit RadioTool(const std::filesystem::path& audio) : ScriptedProgram("yt-dlp", body(audio)) {
    for (const char* sub : {"search", "mix", "fail", "hold"}) std::filesystem::create_directories(dir() / sub);
  }

  void search(const std::string& query, const std::vector<Listed>& hits) {
    write(dir() / "search" / name_of(query), listing(hits));
  }
  void mix(const std::string& id, const std::vector<Listed>& entries) { write(dir() / "mix" / id, listing(entries)); }
  void mix_answer(const std::string& id, const std::string& raw) { write(dir() / "mix" / id, raw); }
  void fail_mix(const std::string& id) { write(dir() / "mix" / (id + ".fail"), ""); }
  void fail_download(const std::string& id) { write(dir() / "fail" / id, ""); }
  // A held download waits until released.
  void hold(const std::string& id) { write(dir() / "hold" / id, ""); }
  void release(const std::string& id) { std::filesystem::remove(dir() / "hold" / id); }

  // The runs whose last argument contains `part`.
  std::size_t runs_for(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += !call.empty() && call.back().find(part) != std::string::npos;
    return n;
  }

 private:
  static std::string name_of(const std::string& query) { return base::hex_lower(base::sha256(query)); }

  static std::string body(const std::filesystem::path& audio) {
    return "o=''; prev=''; last=''\n"
           "for a in \"$@\"; do [ \"$prev\" = -o ] && o=$a; prev=$a; last=$a; done\n"
           "case \"$last\" in\n"
           "  ytsearch*:*)\n"
           "    q=${last#*:}\n"
           "    f=\"$d/search/$(printf '%s' \"$q\" | sha256sum | cut -c1-64)\"\n"
           "    if [ -f \"$f\" ]; then cat \"$f\"; else echo '{\"entries\":[]}'; fi\n"
           "    exit 0 ;;\n"
           "esac\n"
           "id=${last#*v=}; id=${id%%&*}\n"
           "case \"$last\" in\n"
           "  *list=RD*)\n"
           "    [ -f \"$d/mix/$id.fail\" ] && { echo 'ERROR: mix unavailable' >&2; exit 1; }\n"
           "    if [ -f \"$d/mix/$id\" ]; then cat \"$d/mix/$id\"; else echo '{\"entries\":[]}'; fi\n"
           "    exit 0 ;;\n"
           "esac\n"
           "if [ -n \"$o\" ]; then\n"
           "  while [ -f \"$d/hold/$id\" ]; do sleep 0.02; done\n"
           "  [ -f \"$d/fail/$id\" ] && { echo 'ERROR: Video unavailable. This video is private' >&2; exit 1; }\n"
           "  cat '" + audio.string() + "' > \"$o\"\n"
           "fi\n"
           "exit 0\n";
  }
};

}  // namespace desktop::testing
