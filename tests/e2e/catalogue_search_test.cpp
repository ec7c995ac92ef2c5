// The catalogue searches as the front end calls them, against loopback
// stand-ins for the outside services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// HTTPS servers answering for the services' real host names; kelo reaches
// them through its connect-to and CA seams.
class Services {
 public:
  // Members are built in declaration order, so hosts_ takes its copy before pki_ takes the moved
  // list; declaring pki_ first would leave hosts_ empty and env() without mappings.
  explicit Services(std::vector<std::string> hosts) : hosts_(hosts), pki_(std::move(hosts)), server_(pki_) {}

  httplib::Server& routes() { return server_.routes(); }
  void start() { server_.start(); }

  std::map<std::string, std::string> env() const {
    std::string connect_to;
    for (const auto& host : hosts_) {
      if (!connect_to.empty()) connect_to += ',';
      connect_to += host + ":443:127.0.0.1:" + std::to_string(server_.port());
    }
    return {{"TAVILUNE_CONNECT_TO", connect_to}, {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}};
  }

  // Runs in a handler while the test's own thread may call seen(), hence the lock. Host and target
  // are joined so that one string shows which base was asked and with what query, still
  // percent-encoded as it was sent.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(req.get_header_value("Host") + req.target);
  }
  // Hands out a copy made under the lock, so the caller can compare it while requests still
  // arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::vector<std::string> hosts_;
  // Declared before the server, which is built from it and so is destroyed first.
  platform::testkit::TestAuthority pki_;
  // Before the server, so that a request it still serves while it stops is
  // recorded into something that is there.
  std::mutex mutex_;
  std::vector<std::string> seen_;
  platform::testkit::FakeServer server_;
};

// One handler plays both bases of the Audius search and tells them apart by the Host header. kelo_
// is declared after services_, so it is destroyed while the server it was pointed at still exists.
class OnlineSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.routes().Get("/v1/tracks/search", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before a status is chosen, so that requests answered with an error are counted
      // too.
      services_.record(req);
      // The second base fails for any query, so a test that receives tracks has them from the
      // first.
      if (req.get_header_value("Host") == "discoveryprovider.audius.co") return void(res.status = 502);
      // Makes the first base fail as well, with a status of its own, so the error text shows which
      // base gave which answer.
      if (req.get_param_value("query") == "broken") return void(res.status = 503);
      // Each track tries one rule: a full one with two artwork sizes, one gated, one for the
      // blacklist, and one whose genre and artwork are null and whose duration is absent.
      res.set_content(R"({"data":[
        {"id":"Ab1","title":"Ночной \"рейс\"","user":{"name":"Кино"},"genre":"Rock","duration":245,
         "artwork":{"150x150":"https://img.example/s.jpg","480x480":"https://img.example/l.jpg"}},
        {"id":"gated","title":"Gated","user":{"name":"X"},"is_stream_gated":true},
        {"id":"Cd2","title":"Blocked Song","user":{"name":"Band"}},
        {"id":"Ef3","title":"Plain","user":{"name":"Solo"},"genre":null,"artwork":null}]})",
                      "application/json");
    });
    // The route is in place before the server starts, and the server is started before env() reads
    // its port.
    services_.start();
    kelo_ = std::make_unique<Kelo>(KeloOptions{.env = services_.env()});
  }

  Services services_{{"api.audius.co", "discoveryprovider.audius.co"}};
  std::unique_ptr<Kelo> kelo_;
};

// Of four tracks two remain. Ab1 takes the 480x480 artwork rather than the 150x150 one; Ef3 shows
// the fallbacks: genre "Independent", duration 0 and a null artwork_url. The single recorded
// request also shows that the second base is not asked once the first has answered.
TEST_F(OnlineSearch, AnswersTheAudiusTracksWithoutGatedOrBlacklistedOnes) {
  // The key is "au-" and the provider's id, here Cd2. It has to be stored before the search, whose
  // answer is filtered by it.
  auto blocked = kelo_->call("blacklist_add", R"({"key":"au-Cd2","title":"Blocked Song","artist":"Band"})");
  ASSERT_EQ(blocked.status, 200) << blocked.body;

  // In the raw literal \t stays two characters, a JSON escape, so the query holds a real tab once
  // the program has parsed it.
  auto reply = kelo_->call("search_online", R"({"query":"  ночь\t"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"([{"provider_id":"Ab1","title":"Ночной \"рейс\"","artist":"Кино","genre":"Rock","duration":245,)"
            R"("artwork_url":"https://img.example/l.jpg","api_base":"https://api.audius.co/v1","needs_match":false},)"
            R"({"provider_id":"Ef3","title":"Plain","artist":"Solo","genre":"Independent","duration":0,)"
            R"("artwork_url":null,"api_base":"https://api.audius.co/v1","needs_match":false}])");
  // The trimmed word alone, with the app name and the limit of 24.
  EXPECT_THAT(services_.seen(),
              ElementsAre("api.audius.co/v1/tracks/search?query=%D0%BD%D0%BE%D1%87%D1%8C&app_name=Tavilune&limit=24"));
}

TEST_F(OnlineSearch, BlankQueryAnswersAnEmptyListWithoutARequest) {
  // The last body ends in a no-break space, so blank means more than ASCII white space.
  for (const char* body : {R"({"query":""})", R"({"query":"   "})", R"({"query":" \t\n\u00a0"})"}) {
    auto reply = kelo_->call("search_online", body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, "[]") << body;
  }
  EXPECT_THAT(services_.seen(), IsEmpty());
}

// The bases are tried in order, and when both fail their errors are joined with " | ", first base
// first. The whole text is answered as a JSON string, hence the escaped quotes at its ends.
TEST_F(OnlineSearch, FailuresOfBothBasesAndArgumentErrors) {
  auto failed = kelo_->call("search_online", R"({"query":"broken"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            "\"Audius search failed: https://api.audius.co/v1: HTTP status server error (503 Service Unavailable) "
            "for url (https://api.audius.co/v1/tracks/search?query=broken&app_name=Tavilune&limit=24) | "
            "https://discoveryprovider.audius.co/v1: HTTP status server error (502 Bad Gateway) for url "
            "(https://discoveryprovider.audius.co/v1/tracks/search?query=broken&app_name=Tavilune&limit=24)\"");

  auto missing = kelo_->call("search_online", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            R"("invalid args `query` for command `search_online`: command search_online missing required key query")");
  auto wrong = kelo_->call("search_online", R"({"query":5})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body,
            R"("invalid args `query` for command `search_online`: invalid type: integer `5`, expected a string")");
  // Both requests come from the "broken" search, one for each base; the two calls with bad
  // arguments added none.
  EXPECT_EQ(services_.seen().size(), 2u);
}

// The two yt-dlp sources, searched through a fake yt-dlp.
class SourceSearch : public ::testing::Test {
 protected:
  // The null between the entries must be skipped without losing vid2 after it. vid2 has no
  // webpage_url and no view_count, so its url has to come from its id and its views fall back to
  // 0. The x delimiter is needed because the text (Live)" would end a plain raw string.
  void SetUp() override {
    tool_.answer({.out = R"x({"entries":[
      {"id":"vid1","title":"Кино - Звезда по имени Солнце","channel":"Кино","duration":225,"view_count":1200,
       "webpage_url":"https://www.youtube.com/watch?v=vid1"},
      null,
      {"id":"vid2","title":"Звезда по имени Солнце (Live)","channel":"Fan","duration":260}]})x"});
    kelo_ = std::make_unique<Kelo>(KeloOptions{.env = {{"TAVILUNE_YTDLP", tool_.path().string()}}});
  }

  // Declared before kelo_, which is given its path, so the program file outlives the Kelo object.
  platform::testkit::FakeProgram tool_{"yt-dlp"};
  std::unique_ptr<Kelo> kelo_;
};

// The list of the catalogue search (its scoring is tested with it) passes
// through as it is: every key in order, no "source_credit" when there is none.
TEST_F(SourceSearch, AnswersTheSourcesScoredCandidates) {
  auto reply = kelo_->call("search_catalogue_source", R"x({"query":"Кино Звезда по имени Солнце","source":"youtube"})x");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The search target is the last argument; its prefix names the site and asks for ten hits.
  EXPECT_EQ(calls[0].back(), "ytsearch10:Кино Звезда по имени Солнце");
  // The artist is cut from the front of vid1's title, and 225 seconds become "3:45" (3 * 60 + 45).
  // The live recording is kept but marked a variant and scored 28 against 92.
  EXPECT_EQ(reply.body,
            R"x([{"id":"vid1","title":"Звезда по имени Солнце","artist":"Кино","duration":"3:45",)x"
            R"x("duration_secs":225,"thumbnail":"https://i.ytimg.com/vi/vid1/hqdefault.jpg",)x"
            R"x("url":"https://www.youtube.com/watch?v=vid1","confidence":92,"match_kind":"exact","views":1200},)x"
            R"x({"id":"vid2","title":"Звезда по имени Солнце (Live)","artist":"Fan","duration":"4:20",)x"
            R"x("duration_secs":260,"thumbnail":"https://i.ytimg.com/vi/vid2/hqdefault.jpg",)x"
            R"x("url":"https://www.youtube.com/watch?v=vid2","confidence":28,"match_kind":"variant","views":0}])x");

  // The object form of the source name reads the same.
  auto object_form = kelo_->call("search_catalogue_source", R"x({"query":"Кино Звезда по имени Солнце","source":{"youtube":null}})x");
  EXPECT_EQ(object_form.status, 200) << object_form.body;
}

// Names are matched with their case, and a wrong type is told apart from a missing key. The error
// for 3 says "string or map" because the object form is accepted as well.
TEST_F(SourceSearch, SourceNamesAreExactWireNames) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"x({"query":"x","source":"YouTube"})x",
       "invalid args `source` for command `search_catalogue_source`: unknown variant `YouTube`, expected one of "
       "`youtube`, `soundcloud`, `archive`, `jamendo`, `commons`, `funkwhale`"},
      {R"x({"query":"x"})x",
       "invalid args `source` for command `search_catalogue_source`: command search_catalogue_source missing "
       "required key source"},
      {R"x({"source":"youtube"})x",
       "invalid args `query` for command `search_catalogue_source`: command search_catalogue_source missing "
       "required key query"},
      {R"x({"query":"x","source":3})x",
       "invalid args `source` for command `search_catalogue_source`: invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto reply = kelo_->call("search_catalogue_source", c.args);
    EXPECT_EQ(reply.status, 400) << c.args;
    // Plain quotes around the text are enough here, as none of these messages holds a character
    // that JSON escapes.
    EXPECT_EQ(reply.body, "\"" + std::string(c.error) + "\"") << c.args;
  }
  EXPECT_TRUE(tool_.calls().empty());
}

// A yt-dlp that answers by the search it is given: the video site's list
// for "ytsearch10:…", SoundCloud's for "scsearch10:…", nothing for a query
// holding "nothing"; every target it gets is written to `calls`.
class SearchTool {
 public:
  // The lists go into files that the script prints with cat, so their text needs no shell quoting.
  // The script itself has to be made executable, which a file written through a stream is not.
  SearchTool(const std::string& youtube, const std::string& soundcloud) {
    write("yt.json", youtube);
    write("sc.json", soundcloud);
    // The empty loop leaves the last argument, the search target, in $last. The "nothing" pattern
    // stands first because case takes the first match, and such a target also begins with one of
    // the two prefixes.
    write("yt-dlp",
          "#!/bin/sh\n"
          "for last; do :; done\n"
          "echo \"$last\" >> '" + (dir_.path() / "calls").string() + "'\n"
          "case \"$last\" in\n"
          "  *nothing*) echo '{\"entries\":[]}' ;;\n"
          "  ytsearch10:*) cat '" + (dir_.path() / "yt.json").string() + "' ;;\n"
          "  scsearch10:*) cat '" + (dir_.path() / "sc.json").string() + "' ;;\n"
          "esac\n");
    ::chmod((dir_.path() / "yt-dlp").c_str(), 0755);
  }
  std::string path() const { return (dir_.path() / "yt-dlp").string(); }
  // The script creates the file on its first run. Before that the stream fails to open and the
  // list is empty, which is how a test sees that no search was started.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads or runs it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }
  TempDir dir_;
};

// Builds a yt-dlp answer with count songs. Prefix "y" and count 2 give the ids y0 and y1 with the
// titles "Lumen Drive - Song y0" and "Lumen Drive - Song y1"; different prefixes keep the songs of
// two sources distinct, so none is merged as a duplicate.
std::string entries(const std::string& prefix, int count, const std::string& page) {
  std::string out = R"({"entries":[)";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += R"({"id":")" + prefix + std::to_string(i) + R"(","title":"Lumen Drive - Song )" + prefix +
           std::to_string(i) + R"(","duration":200,"webpage_url":")" + page + prefix + std::to_string(i) + R"("})";
  }
  return out + "]}";
}

TEST(VideoSearch, AllSourcesOneResultPerSongTenAtMost) {
  // Eight distinct songs from each yt-dlp source: sixteen, cut to ten.
  SearchTool tool(entries("y", 8, "https://www.youtube.com/watch?v="), entries("s", 8, "https://soundcloud.com/lumen/"));
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path()}}});
  auto absent = kelo.call("search_youtube", R"({"query":"Lumen Drive Song"})");
  ASSERT_EQ(absent.status, 200) << absent.body;
  auto hits = base::json::parse(absent.body);
  ASSERT_TRUE(hits && hits->as_array());
  EXPECT_EQ(hits->as_array()->size(), 10u);
  EXPECT_THAT(absent.body, ::testing::StartsWith(R"([{"id":"y0","title":"Song y0","artist":"Lumen Drive",)"));
  // A null duration must read like an absent one, down to the same hits in the same order.
  auto null_duration = kelo.call("search_youtube", R"({"query":"Lumen Drive Song","expectedDurationSecs":null})");
  EXPECT_EQ(null_duration.status, 200);
  EXPECT_EQ(null_duration.body, absent.body);
}

TEST(VideoSearch, TheSameSongFromTwoSourcesComesBackOnceAsTheFirst) {
  const std::string same = R"({"entries":[{"id":"a1","title":"Never Before Now","channel":"Lumen Drive","uploader":"Lumen Drive",)"
                           R"("duration":200,)"
                           R"("webpage_url":"https://soundcloud.com/lumen/a1"}]})";
  // Both sources return the same entry. The url in the answer is the video site's, built from the
  // id a1 and not taken from the SoundCloud webpage_url, which shows whose copy was kept.
  SearchTool tool(same, same);
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path()}}});
  auto reply = kelo.call("search_youtube", R"({"query":"Lumen Drive Never Before Now","expectedDurationSecs":200})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"([{"id":"a1","title":"Never Before Now","artist":"Lumen Drive","duration":"3:20","duration_secs":200,)"
            R"("thumbnail":"https://i.ytimg.com/vi/a1/hqdefault.jpg","url":"https://www.youtube.com/watch?v=a1",)"
            R"("confidence":100,"match_kind":"exact","views":0}])");
}

// Unlike search_online, which answers a blank query with an empty list, this command refuses it
// with an error.
TEST(VideoSearch, RefusedArgumentsAndBlankQueriesStartNoSearch) {
  SearchTool tool(R"({"entries":[]})", R"({"entries":[]})");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path()}}});
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"query":"song","expectedDurationSecs":-5})",
       "invalid args `expectedDurationSecs` for command `search_youtube`: invalid value: integer `-5`, expected u64"},
      {R"({"query":"song","expectedDurationSecs":212.5})",
       "invalid args `expectedDurationSecs` for command `search_youtube`: invalid type: floating point `212.5`, "
       "expected u64"},
      {R"({"query":"song","expectedDurationSecs":"212"})",
       "invalid args `expectedDurationSecs` for command `search_youtube`: invalid type: string \"212\", expected u64"},
      {R"({"expectedDurationSecs":212})",
       "invalid args `query` for command `search_youtube`: command search_youtube missing required key query"},
      {R"({"query":"   "})", "Пустой запрос"},
      {R"({"query":"\t\n"})", "Пустой запрос"},
  };
  for (const auto& c : cases) {
    auto reply = kelo.call("search_youtube", c.args);
    EXPECT_EQ(reply.status, 400) << c.args;
    // The body is decoded before comparing, because the message about "212" contains quotes that
    // are escaped in the JSON.
    EXPECT_EQ(base::json::from_str<std::string>(reply.body), std::string(c.error)) << c.args;
  }
  // Has to come before the next search, since the tool's list of calls keeps growing.
  EXPECT_THAT(tool.calls(), IsEmpty());

  // A query without hits anywhere.
  auto nothing = kelo.call("search_youtube", R"({"query":"nothing at all"})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body, R"("Ничего не найдено")");
  // Both sources were asked before the command reported that nothing was found; further targets
  // are allowed.
  EXPECT_THAT(tool.calls(), ::testing::IsSupersetOf({"ytsearch10:nothing at all", "scsearch10:nothing at all"}));
}

}  // namespace
}  // namespace e2e
