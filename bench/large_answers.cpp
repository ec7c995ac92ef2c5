// Peak resident memory of the search over all sources when every web
// service answers with a large, valid JSON body (bench/README.md): the four
// web services (Internet Archive, Jamendo, Wikimedia Commons, Funkwhale) pad
// their answers to `mib` MiB each, streamed by the fakes in small pieces so
// that the fakes themselves hold almost nothing; yt-dlp answers normally.
//
//   large_answers [mib=64] [searches=3]
// prints the resident peak before the first search and after the last.
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/catalogue/catalogue_sources.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"
#include "proc_status.hpp"

namespace {

using namespace desktop;
namespace testkit = platform::testkit;

// `head` + a string member of `pad` bytes + "}": a valid answer of the
// service's own shape with one unknown field.
void answer_padded(httplib::Response& res, std::string head, std::size_t pad) {
  // The caller passes `head` with its outermost object still open: `{"response":{...}` without the
  // last brace. The added member therefore lands at the top level, and the two bytes of `tail`
  // close first the string and then that object. A head that was already closed would make the
  // answer invalid JSON.
  head += R"(,"pad":")";
  const std::string tail = "\"}";
  // Taken before `head` is moved into the provider below, since the moved-from string no longer
  // has a dependable size.
  const std::size_t total = head.size() + pad + tail.size();
  // The server calls the provider again with the offset reached so far until `total` bytes are
  // out. Each call finds its part from that offset alone: head, padding or tail. With 64 MiB of
  // padding that is 1024 full chunks between the two ends.
  res.set_content_provider(total, "application/json",
                           [head = std::move(head), tail, pad, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // One chunk serves all answers on all server threads. It is only read
                             // after its creation, so it needs no lock.
                             static const std::string chunk(64 * 1024, 'x');
                             if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                             const std::size_t padded = head.size() + pad;
                             if (offset < padded) {
                               // The smaller size ends the padding exactly where the tail starts,
                               // also when `pad` is not a multiple of the chunk.
                               return sink.write(chunk.data(), std::min(chunk.size(), padded - offset));
                             }
                             return sink.write(tail.data() + (offset - padded), total - offset);
                           });
}

// Member order matters: `pki` comes first because the servers are built from it, and `redirect`
// comes last so that it is destroyed before the servers it points to.
struct Fakes {
  testkit::TestAuthority pki{{"archive.org", "api.jamendo.com", "commons.wikimedia.org", "fw.example.test"}};
  testkit::FakeServer archive{pki}, jamendo{pki}, commons{pki}, funkwhale{pki};
  testkit::FakeProgram tool{"yt-dlp"};
  std::unique_ptr<testkit::ScopedRedirect> redirect;

  explicit Fakes(std::size_t pad) {
    archive.routes().Get("/advancedsearch.php", [pad](const httplib::Request&, httplib::Response& res) {
      answer_padded(res, R"({"response":{"docs":[{"identifier":"a1"}]})", pad);
    });
    // Answers any identifier with the same small body; only the search answer above carries the
    // padding.
    archive.routes().Get(R"(/metadata/(.+))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"files":[{"name":"a1.mp3","title":"Song","artist":"Lumen Drive","format":"VBR MP3",
          "length":"200"}]})",
                      "application/json");
    });
    jamendo.routes().Get("/v3.0/tracks/", [pad](const httplib::Request&, httplib::Response& res) {
      answer_padded(res, R"({"headers":{"code":0},"results":[{"id":"1","name":"Song","artist_name":"Lumen Drive",
          "duration":200,"audiodownload":"https://mp3d.jamendo.com/1","audiodownload_allowed":true}]})",
                    pad);
    });
    commons.routes().Get("/w/api.php", [pad](const httplib::Request&, httplib::Response& res) {
      answer_padded(res, R"({"query":{"pages":[{"pageid":1,"title":"File:Lumen Drive - Song.ogg","imageinfo":[{
          "url":"https://upload.wikimedia.org/wikipedia/commons/1.ogg","mime":"audio/ogg","duration":200,
          "descriptionurl":"https://commons.wikimedia.org/wiki/1","extmetadata":{"LicenseShortName":{"value":"CC0"}}}]}]})",
                    pad);
    });
    // The padded answer holds just an id; title, artist and upload come from the small track
    // answer of the next route.
    funkwhale.routes().Get("/api/v2/search", [pad](const httplib::Request&, httplib::Response& res) {
      answer_padded(res, R"({"tracks":[{"id":1}])", pad);
    });
    funkwhale.routes().Get(R"(/api/v2/tracks/(\d+)/)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"title":"Song","artist_credit":[{"credit":"Lumen Drive"}],"is_playable":true,
          "uploads":[{"listen_url":"/api/v2/listen/1/?upload=1","extension":"mp3","duration":200,"is_local":true}]})",
                      "application/json");
    });
    // The servers start before the redirect is built, because its routes are made from their
    // ports.
    for (auto* server : {&archive, &jamendo, &commons, &funkwhale}) server->start();
    redirect = std::make_unique<testkit::ScopedRedirect>(
        pki, std::vector<testkit::ScopedRedirect::Route>{{"archive.org", archive.port()},
                                                          {"api.jamendo.com", jamendo.port()},
                                                          {"commons.wikimedia.org", commons.port()},
                                                          {"fw.example.test", funkwhale.port()}});
    tool.answer({.out = R"({"entries":[{"id":"v1","title":"Lumen Drive - Song","duration":200,
        "webpage_url":"https://soundcloud.com/lumen/song"}]})"});
    ::setenv("TAVILUNE_YTDLP", tool.path().c_str(), 1);
    ::setenv("TAVILUNE_JAMENDO_CLIENT_ID", "bench", 1);
    ::setenv("TAVILUNE_FUNKWHALE_URL", "https://fw.example.test/", 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  const int searches = argc > 2 ? std::stoi(argv[2]) : 3;
  // MiB to bytes: 64 << 20 is 67108864, used for each of the four padded answers.
  Fakes fakes(mib << 20);
  // Read once the fakes are running, so their own start-up memory counts in the first figure. They
  // live in this process, and so whatever they hold later counts in the second.
  const long before = bench::status_kib("VmHWM:");
  std::size_t found = 0;
  for (int i = 0; i < searches; ++i) {
    // The number makes each query text different, so an answer kept under an earlier text would
    // not match.
    auto hits = search_all_sources_dedup(fmt::format("lumen drive song {}", i), std::nullopt);
    // A failed search adds nothing and the loop goes on; `found` is the sum over all rounds.
    if (hits) found += hits->size();
  }
  // The high-water mark keeps the highest point of all rounds, even though each round's hits are
  // freed before the next.
  const long after = bench::status_kib("VmHWM:");
  std::printf("answers %zu MiB, %d searches, %zu results: peak RSS %ld KiB before the first search, %ld KiB after\n",
              mib, searches, found, before, after);
  return 0;
}
