// Song identification with a fake fpcalc and a fake AcoustID on loopback
// HTTPS.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "desktop/voice/ai_process.hpp"
#include "desktop/voice/song_id.hpp"
#include "log_capture.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"
#include "temp_dir.hpp"
#include "voice/voice_fakes.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Follows song identification from reading fpcalc's output, through choosing among the lookup's
// results, to the sentence spoken. The first two tests call the helpers directly; the others use a
// fixture that sends the AcoustID host to a loopback server, puts a fake fpcalc where the tool is
// expected and replaces the recording, the environment and the temporary folder. Such a test sets
// the tool's and the server's answers first, then asks, then looks at the reply, the queries
// received, the log or the files left behind.
TEST(FpcalcOutput, DurationAndFingerprintInAnyOrderTheLaterWinning) {
  // Values are trimmed and unknown lines skipped: " 7 " is read, then replaced by the later 10. A
  // duration must be a whole number, so 10.5 gives nothing, and a bad later line (x) spoils a good
  // earlier one. Keys are case-sensitive.
  const std::pair<std::string, std::optional<Fingerprint>> cases[] = {
      {"FILE=x.wav\r\nDURATION=10\r\nFINGERPRINT=AQAA \r\n", Fingerprint{10, "AQAA"}},
      {"FINGERPRINT=AQAB\nnoise\nDURATION= 7 \nDURATION=10", Fingerprint{10, "AQAB"}},
      {"DURATION=10.5\nFINGERPRINT=AQAA\n", std::nullopt},
      {"DURATION=10\n", std::nullopt},
      {"duration=10\nFINGERPRINT=AQAA\n", std::nullopt},
      {"DURATION=10\nDURATION=x\nFINGERPRINT=AQAA\n", std::nullopt},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(read_fpcalc_output(out), expected) << out;
}

TEST(ChooseSongMatch, TheBestScoredResultWithRecordingsTheLaterOnATie) {
  // Each recording gets two artists, so that the joining of their names can be checked.
  auto result = [](float score, std::string title, bool with_recording) {
    LookupResult r{.score = score};
    if (with_recording) r.recordings.push_back({.title = std::move(title), .artists = {{"A"}, {"B"}}});
    return r;
  };
  // Keeps a match without a title apart from no match at all.
  auto title_of = [](const std::optional<SongMatch>& m) { return m ? m->title.value_or("<none>") : "<no match>"; };
  // b has the best score, 0.9, but no recordings, so it is passed over and c with 0.7 beats a with
  // 0.4.
  EXPECT_EQ(title_of(choose_song_match({"ok", {result(0.4f, "a", true), result(0.9f, "b", false), result(0.7f, "c", true)}})),
            "c");
  EXPECT_EQ(title_of(choose_song_match({"ok", {result(0.5f, "a", true), result(0.5f, "b", true)}})), "b");
  // A score of 0 must still win when no other result has recordings; a search that only accepts
  // scores above 0 would miss it.
  EXPECT_EQ(title_of(choose_song_match({"ok", {result(0.0f, "only", true), result(0.9f, "x", false)}})), "only");
  EXPECT_EQ(title_of(choose_song_match({"ok", {}})), "<no match>");
  EXPECT_EQ(choose_song_match({"ok", {result(0.1f, "a", true)}})->artist, "A, B");
}

// AcoustID on loopback: the answer given and the query of every lookup.
struct FakeAcoustid {
  // Made for the host name that the code under test asks for, and declared first because the
  // server is built from it.
  platform::testkit::TestAuthority pki{{std::string(kAcoustidHost)}};
  platform::testkit::FakeServer server{pki};
  // Guards queries, body and status: the handler runs on a thread of the server while the test
  // changes or reads them.
  std::mutex mutex;
  std::vector<httplib::Params> queries;
  std::string body = R"({"status":"ok","results":[{"score":0.9,"recordings":[{"title":"Numb","artists":[{"name":"Linkin Park"}]}]}]})";
  int status = 200;

  FakeAcoustid() {
    server.routes().Get("/v2/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // Stored before the answer goes out, so a lookup that has returned is already in seen().
      queries.push_back(req.params);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
  void reply(std::string new_body, int new_status = 200) {
    std::lock_guard lock(mutex);
    body = std::move(new_body);
    status = new_status;
  }
  std::vector<httplib::Params> seen() {
    std::lock_guard lock(mutex);
    return queries;
  }
};

class IdentifySongTest : public ::testing::Test {
 protected:
  // The redirect needs the port of a server that is already running. That holds because acoustid_
  // is declared before redirect_ and starts its server in its constructor.
  IdentifySongTest() : redirect_(acoustid_.pki, {{std::string(kAcoustidHost), acoustid_.server.port()}}) {
    fs::create_directories(base_.path() / "tools/chromaprint");
    // A copy, so a test can remove or replace the tool and still restore it from fpcalc_.
    fs::copy_file(fpcalc_.path(), base_.path() / kFpcalcPath);
    // Counts each call, which lets a test tell whether a failure came before or after the
    // recording.
    parts_.record = [this]() -> voice_core::CaptureResult<std::vector<float>> {
      ++recordings_;
      return std::vector<float>(16000, 0.25f);
    };
    parts_.env = testing::env_of(env_);
    parts_.temp_root = temp_.path();
  }
  // Sets env_ and parts_.env together; changing env_ alone is not enough to rely on.
  void set_env(std::map<std::string, std::string> env) {
    env_ = std::move(env);
    parts_.env = testing::env_of(env_);
  }
  fs::path tool() const { return base_.path() / kFpcalcPath; }
  std::string speak(std::string_view heard) { return identify_song_by_voice(heard, base_.path(), parts_); }
  // Counts regular files at any depth below the temporary root; 0 means the recording was cleaned
  // up.
  std::size_t files_left() const {
    std::size_t n = 0;
    for (auto& entry : fs::recursive_directory_iterator(temp_.path())) n += entry.is_regular_file();
    return n;
  }

  FakeAcoustid acoustid_;
  platform::testkit::ScopedRedirect redirect_;
  platform::testkit::FakeProgram fpcalc_{"fpcalc"};
  base::testing::TempDir base_, temp_;
  std::map<std::string, std::string> env_{{"TAVILUNE_ACOUSTID_KEY", "k3y"}};
  IdentifyParts parts_;
  int recordings_ = 0;
};

TEST_F(IdentifySongTest, AMatchIsNamedInTheListenersLanguage) {
  // The copied script keeps answering from the fake's folder.
  fpcalc_.answer({.out = "DURATION=10\r\nFINGERPRINT=AQAA\r\n"});
  EXPECT_EQ(speak("what song is this"), "This sounds like \"Numb\" by Linkin Park");
  EXPECT_EQ(speak("что за песня"), "Кажется, это «Numb» — Linkin Park");
  const auto queries = acoustid_.seen();
  ASSERT_EQ(queries.size(), 2u);
  const auto& q = queries[0];
  EXPECT_EQ(q.find("client")->second, "k3y");
  // This 10 comes from the tool's DURATION line; the length of the fake recording plays no part.
  EXPECT_EQ(q.find("duration")->second, "10");
  EXPECT_EQ(q.find("fingerprint")->second, "AQAA");
  EXPECT_EQ(q.find("meta")->second, "recordings");
  EXPECT_EQ(files_left(), 0u);

  // The result has no score and its title is null, yet it still counts as a match, with a
  // placeholder for the title in the reply's language.
  acoustid_.reply(R"({"status":"ok","results":[{"recordings":[{"title":null,"artists":[{"name":"A"}]}]}]})");
  EXPECT_EQ(speak("what song"), "This sounds like \"an unknown track\" by A");
  // One Cyrillic word in an English sentence is enough for a Russian reply.
  EXPECT_EQ(speak("what song, Вельмора"), "Кажется, это «неизвестный трек» — A");
  acoustid_.reply(R"({"status":"ok","results":[{"score":1,"recordings":[{"title":"T"}]}]})");
  // Without artists the "by" part is left out.
  EXPECT_EQ(speak("what song"), "This sounds like \"T\"");
  acoustid_.reply(R"({"status":"ok","results":[{"score":1,"recordings":[]}]})");
  // A lookup that worked but matched nothing has its own sentence, without the "try again" of a
  // failure.
  EXPECT_EQ(speak("what song"), "Couldn't identify that song");
  EXPECT_EQ(speak("что играет"), "Не смогла распознать эту песню");
  // The HTTP status is not looked at.
  acoustid_.reply(R"({"status":"ok","results":[{"score":1,"recordings":[]}]})", 500);
  EXPECT_EQ(speak("what song"), "Couldn't identify that song");
}

TEST_F(IdentifySongTest, EachFailureIsDescribedOnceAndAnswered) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string description;
    // The expected number of recordings: 0 for a missing tool or key shows that both are checked
    // before the microphone is used.
    int recordings;
  };
  const Case cases[] = {
      {"no tool", [this] { fs::remove(tool()); },
       "fpcalc not found at " + tool().string() + " — see README's \"Optional: identify a playing song\" section", 0},
      {"no key", [this] { set_env({}); }, "AcoustID lookup failed: no AcoustID client key configured", 0},
      {"no microphone",
       [this] {
         parts_.record = [this]() -> voice_core::CaptureResult<std::vector<float>> {
           ++recordings_;
           return std::unexpected(voice_core::CaptureError{voice_core::CaptureError::Kind::NoInputDevice, ""});
         };
       },
       "recording failed: " + voice_core::describe_capture_error({voice_core::CaptureError::Kind::NoInputDevice, ""}), 1},
      {"tool fails", [this] { fpcalc_.answer({.exit_code = 2, .err = "  ERROR: bad file \n"}); },
       "fpcalc failed: ERROR: bad file", 1},
      {"tool output", [this] { fpcalc_.answer({.out = "DURATION=10.5\nFINGERPRINT=AQ\n"}); },
       // The log line escapes the tool's line breaks.
       "fpcalc failed: unexpected fpcalc output: DURATION=10.5\\nFINGERPRINT=AQ\\n", 1},
      {"tool hangs",
       [this] {
         // The answer set below is valid, so only the limit of 300 ms against 20 seconds of sleep
         // can make this case fail.
         parts_.fpcalc_limit = std::chrono::milliseconds(300);
         fpcalc_.answer({.out = "DURATION=10\nFINGERPRINT=AQ\n", .sleep = std::chrono::seconds(20)});
       },
       "fpcalc failed: fpcalc timed out", 1},
      {"status",
       [this] {
         // Replaces the sleeping answer of the case before, so that the tool succeeds and the
         // lookup is reached.
         fpcalc_.answer({.out = "DURATION=10\nFINGERPRINT=AQ\n"});
         acoustid_.reply(R"({"status":"error","results":[]})");
       },
       "AcoustID lookup failed: status: error", 1},
  };
  // Kept so that each round starts from the fixture's own recorder and limit, which some cases
  // replace.
  const auto record = parts_.record;
  const auto fpcalc_limit = parts_.fpcalc_limit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordings_ = 0;
    parts_.record = record;
    parts_.fpcalc_limit = fpcalc_limit;
    // Runs after the resets above, which would otherwise undo what the case sets up.
    c.arrange();
    base::testing::LogCapture log;
    EXPECT_EQ(speak("what song is this"), "Couldn't identify that song — try again");
    // Comparing the whole list also proves that nothing else was logged during the case.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[voice] song identification failed: " + c.description});
    EXPECT_EQ(recordings_, c.recordings);
    EXPECT_EQ(files_left(), 0u);
    // Undoes the "no tool" case, and the next line the "no key" case, before the next round.
    if (!fs::exists(tool())) fs::copy_file(fpcalc_.path(), tool());
    set_env({{"TAVILUNE_ACOUSTID_KEY", "k3y"}});
  }
  // Still fails because the last case left the server answering with status "error".
  EXPECT_EQ(speak("что за песня"), "Не получилось распознать песню — попробуй ещё раз");
}

TEST_F(IdentifySongTest, AKeySetEmptyIsSentEmpty) {
  set_env({{"TAVILUNE_ACOUSTID_KEY", ""}});
  fpcalc_.answer({.out = "DURATION=3\nFINGERPRINT=AQ\n"});
  EXPECT_TRUE(identify_song(tool(), parts_));
  const auto queries = acoustid_.seen();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].find("client")->second, "");
}

// fpcalc's 3: a fingerprint despite a decoding complaint is used; without
// one it fails like any other exit code.
TEST_F(IdentifySongTest, ExitThreeWithAFingerprintIsUsed) {
  const std::string complaint = "ERROR: Error decoding audio frame (End of file)\n";
  fpcalc_.answer({.exit_code = 3, .out = "DURATION=10\nFINGERPRINT=AQAA\n", .err = complaint});
  EXPECT_EQ(speak("what song is this"), "This sounds like \"Numb\" by Linkin Park");
  ASSERT_EQ(acoustid_.seen().size(), 1u);

  // The same exit code without a fingerprint: the tool's complaint, trimmed of its line break,
  // becomes the reason in the log.
  fpcalc_.answer({.exit_code = 3, .out = "DURATION=10\n", .err = complaint});
  base::testing::LogCapture log;
  EXPECT_EQ(speak("what song is this"), "Couldn't identify that song — try again");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[voice] song identification failed: fpcalc failed: "
                                                  "ERROR: Error decoding audio frame (End of file)"});
  // Still the one query from before: a failed fingerprint is not looked up.
  EXPECT_EQ(acoustid_.seen().size(), 1u);
}

// Debian's fpcalc (libchromaprint-tools) on a recording made here, when it is
// installed: the lookup gets its duration and a real fingerprint.
TEST_F(IdentifySongTest, TheRealFpcalcFingerprintsTheRecording) {
  const auto real = find_on_path("fpcalc");
  if (!real) GTEST_SKIP() << "fpcalc is not installed (libchromaprint-tools)";
  // copy_file refuses to overwrite by default, so the fake has to go first.
  fs::remove(tool());
  fs::copy_file(*real, tool());
  // Ten seconds of a tune at 16 kHz: a note every half second, so that the
  // fingerprint has changes to hold.
  parts_.record = []() -> voice_core::CaptureResult<std::vector<float>> {
    const float notes[] = {261.6f, 329.6f, 392.0f, 523.3f, 440.0f, 349.2f};
    std::vector<float> samples(10 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // 8000 samples are half a second. Sample 50000 gives 50000 / 8000 = 6, and 6 % 6 = 0, so the
      // tune starts over with the first note.
      const float f = notes[(i / 8000) % std::size(notes)];
      samples[i] = 0.4f * std::sin(2.0f * 3.14159265f * f * static_cast<float>(i) / 16000.0f);
    }
    return samples;
  };
  // The title is the fake server's standard answer whatever the fingerprint; the real tool's work
  // shows in the query checked below.
  EXPECT_EQ(speak("what song is this"), "This sounds like \"Numb\" by Linkin Park");
  const auto queries = acoustid_.seen();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].find("duration")->second, "10");
  const std::string print = queries[0].find("fingerprint")->second;
  EXPECT_TRUE(print.starts_with("AQ")) << print;
  EXPECT_GT(print.size(), 20u);
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace desktop
