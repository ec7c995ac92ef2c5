// The player as a user meets it: music commands, state, progress and queue
// commands on the demo catalogue, player-state events, and the session kept
// across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <thread>

#include "base/json.hpp"
#include "kelo_harness.hpp"
#include "platform/testkit/fake_program.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits until `count` player-state events whose JSON holds `needle` arrived.
bool events_with(Kelo& kelo, std::string_view needle, std::size_t count = 1) {
  // The steady clock keeps the deadline unmoved by changes of the wall clock. Running out of time
  // is reported as false, so that the caller's own EXPECT fails with its context.
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    // The count starts anew on each round from what events() returns then, so `count` has to be
    // met within a single reading and is not added up over rounds.
    std::size_t n = 0;
    for (const auto& e : kelo.events())
      n += e.find("\"player-state\"") != std::string::npos && e.find(needle) != std::string::npos;
    if (n >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until get_progress reports a position past `from`.
bool position_passes(Kelo& kelo, std::uint64_t from) {
  // The comparison below is strict: a position that stays at `from` runs into the deadline and
  // gives false, which is how a stalled player is told from one that sounds.
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (position_of(kelo.call("get_progress").body) > from) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Both changes of track are reached by seeking close to the end instead of playing the tracks
// through. The order matters: the second track has to be queued before the first seek, or the list
// would end there.
TEST(Player, PlaysTheDemoCatalogueAndPublishesStartsAndEnds) {
  Kelo kelo;
  // Watching begins before the first command, so that the events raised from PLAY onwards can be
  // seen by events_with.
  kelo.watch_events();
  auto play = kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_THAT(play.body, StartsWith(R"({"message":"now playing \"Boogie Party\" by )"));
  EXPECT_THAT(play.body, HasSubstr(R"( [rock, energy=0.90, darkness=0.15]","context":{"loading":false,)"));

  auto first = kelo.call("get_progress");
  // The position is compared with an earlier reading and not with zero, so a position that is set
  // once but stands still does not pass.
  EXPECT_TRUE(position_passes(kelo, position_of(first.body))) << first.body;
  EXPECT_THAT(kelo.call("get_progress").body, HasSubstr(R"("duration_ms":16)"));

  auto queued = kelo.call("run_command", R"({"command":{"action":"QUEUE_ADD"}})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_THAT(queued.body, HasSubstr(R"("message":"queued 1 track(s): Cloud Dancer")"));

  // Near the end: the queued track takes over on its own, then ends too.
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":15500}})").status, 200);
  EXPECT_TRUE(events_with(kelo, R"("title":"Cloud Dancer")"));
  // This seek is meant for Cloud Dancer. It may be sent only after the event above has shown that
  // track, or it could still land in Boogie Party. With the queue used up, the end of this track
  // leads to IDLE.
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":15500}})").status, 200);
  EXPECT_TRUE(events_with(kelo, R"("playback_state":"IDLE")"));
  EXPECT_EQ(kelo.terminate(), 0);
}

// A one-track list played out keeps its track current with nothing
// sounding: play, asked for by command or from the tray, plays it again.
TEST(Player, PlayAfterTheEndOfAListPlaysTheLastTrackAgain) {
  // TAVILUNE_YTDLP points the program at this fake tool, which records its calls. The check near
  // the end that there were none shows that the track came from the prepared cache file.
  platform::testkit::FakeProgram tool("yt-dlp");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // The file name carries the id of the track asked for below, last_1, so the player can find it
  // in the cache under the program's own folder.
  make_tagged(20, {{kelo.dir() / "caches/audio-hq-v2/yt-last_1.mp3", "Last", "Band", "mp3"}});
  auto play = kelo.call("play_search_results",
                        R"({"tracks":[{"kind":"youtube","id":"last_1","title":"Last","artist":"Band"}],"startIndex":0})");
  ASSERT_EQ(play.status, 200) << play.body;
  ASSERT_THAT(play.body, HasSubstr(R"("title":"Last")"));

  // Each way of asking for play is a function and not a command string, because one goes through
  // the command call and the other through the client, and each checks its own reply.
  struct Case {
    const char* how;
    std::function<void()> press;
  };
  const Case cases[] = {
      {"RESUME",
       [&] {
         auto resumed = kelo.call("run_command", R"({"command":{"action":"RESUME"}})");
         EXPECT_THAT(resumed.body, HasSubstr(R"("playback_state":"PLAYING")")) << resumed.body;
       }},
      {"the tray's play-pause", [&] { EXPECT_EQ(kelo.client({"shell", "tray-menu", "play-pause"}).exit_code, 0); }},
  };
  // Every round needs the track playing when it starts: play_search_results sees to that for the
  // first one, and the press of the first round for the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Near its end the list runs out on its own.
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":19500}})").status, 200);
    // The last state read is kept outside the lambda, so that the assertions after the wait judge
    // it and print it when the wait ran out.
    std::string state;
    eventually([&] {
      state = kelo.call("get_state").body;
      return state.find(R"("playback_state":"IDLE")") != std::string::npos;
    });
    ASSERT_THAT(state, HasSubstr(R"("playback_state":"IDLE")"));
    ASSERT_THAT(state, HasSubstr(R"("title":"Last")"));

    c.press();
    // The press through the tray gives only an exit code, so the state is polled here for both
    // ways alike.
    eventually([&] {
      state = kelo.call("get_state").body;
      return state.find(R"("playback_state":"PLAYING")") != std::string::npos;
    });
    EXPECT_THAT(state, HasSubstr(R"("playback_state":"PLAYING")"));
    EXPECT_THAT(state, HasSubstr(R"("title":"Last")"));
    // From its beginning, and it sounds.
    const auto first = position_of(kelo.call("get_progress").body);
    // The track stood at 19500 or later when the list ran out. A smaller position therefore means
    // it was started anew; the bound is wide so that a slow machine does not fail it.
    EXPECT_LT(first, 19500u);
    EXPECT_TRUE(position_passes(kelo, first)) << "the last track does not play again";
  }
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

// The track is shorter than the 20000 ms asked for. The reply still repeats the number asked for,
// while get_progress has to show the length itself as the position.
TEST(Player, ASeekPastTheEndShowsNoPositionPastTheLength) {
  Kelo kelo;
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
  // Paused, the track cannot end and take the position away by itself.
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
  auto sought = kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":20000}})");
  EXPECT_THAT(sought.body, HasSubstr(R"("message":"seeked to 20000ms")"));
  const std::string progress = kelo.call("get_progress").body;
  // Without this check a reply with length 0 and position 0 would pass both checks that follow.
  ASSERT_GT(duration_of(progress), 0u) << progress;
  // This holds the premise of the test: 20000 has to lie past the end, or the seek would be an
  // ordinary one.
  EXPECT_LT(duration_of(progress), 20000u) << progress;
  EXPECT_EQ(position_of(progress), duration_of(progress)) << progress;

  // A seek back inside the track shows its own position again.
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":3000}})").status, 200);
  // An exact match is possible because the player is still paused: the position does not run on
  // between the seek and the reading.
  EXPECT_EQ(position_of(kelo.call("get_progress").body), 3000u);
  EXPECT_EQ(kelo.terminate(), 0);
}

// The refused calls come first, then a look at the state shows that they changed nothing, and last
// come calls that are well formed but have nothing to act on, which are answered differently.
TEST(Player, ArgumentsAreCheckedBeforeTheEngineSeesThem) {
  Kelo kelo;
  // `error` is only a part of the reply body, so a row may stop before the wording that depends on
  // the parser's details.
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The bodies are matched as raw JSON text, so a quote inside a message stands there with its
  // backslash, as in the set_speed row. The whole number 1.0 is refused like any other floating
  // point value, and -1 is refused for its value, not its type.
  const Case cases[] = {
      {"queue_remove", R"({"id":"abc"})", "invalid args `id` for command `queue_remove`: UUID parsing failed: "},
      {"queue_remove", R"({"id":5})",
       "invalid args `id` for command `queue_remove`: invalid type: integer `5`, expected a formatted UUID string"},
      {"queue_move", R"({"from":-1,"to":0})", "invalid args `from` for command `queue_move`: invalid value: integer `-1`"},
      {"queue_move", R"({"from":0})", "invalid args `to` for command `queue_move`: command queue_move missing required key to"},
      {"queue_move", R"({"from":1.0,"to":0})", "invalid args `from` for command `queue_move`: invalid type: floating point `1"},
      {"set_speed", R"({"speed":"2"})", R"(invalid args `speed` for command `set_speed`: invalid type: string \"2\", expected f32)"},
      {"run_command", R"({"command":{"action":"FLY"}})", "invalid args `command` for command `run_command`: unknown variant `FLY`"},
      {"run_command", R"({"command":{"action":"NEXT"},"commandId":"abc"})",
       "invalid args `commandId` for command `run_command`: UUID parsing failed: "},
      {"run_command", R"({"command":{"action":"NEXT"},"commandId":5})",
       "invalid args `commandId` for command `run_command`: invalid type: integer `5`, expected a formatted UUID string"},
      // A key given twice, of the command or of its filters.
      {"run_command", R"({"command":{"action":"SET_VOLUME","volume":0.5,"volume":0.6}})",
       "invalid args `command` for command `run_command`: duplicate field `volume`"},
      {"run_command", R"({"command":{"action":"PAUSE","action":"PLAY"}})",
       "invalid args `command` for command `run_command`: duplicate field `action`"},
      {"run_command", R"({"command":{"action":"PLAY_SIMILAR","filters":{"genre":"jazz","genre":"rock"}}})",
       "invalid args `command` for command `run_command`: duplicate field `genre`"},
  };
  for (const Case& c : cases) {
    // Several rows share a command, so the trace names the arguments as well.
    SCOPED_TRACE(c.command + std::string(" ") + c.args);
    auto reply = kelo.call(c.command, c.args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body, HasSubstr(c.error));
  }
  // As the command-line client meets it.
  auto twice = kelo.client({"call", "run_command", R"({"command":{"action":"SET_VOLUME","volume":0.5,"volume":0.6}})"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_THAT(twice.err, HasSubstr("invalid args `command` for command `run_command`: duplicate field `volume`"));
  // Nothing of that reached the engine.
  EXPECT_THAT(kelo.call("get_state").body, HasSubstr(R"("revision":0,)"));
  // The rows with SET_VOLUME carried 0.5 and 0.6. A volume still at 1.0 shows that neither of the
  // two values was taken.
  EXPECT_THAT(kelo.call("get_state").body, HasSubstr(R"("volume":1.0,)"));

  // Indexes of the right type pass the check even when the queue is empty. The move is answered
  // with 200 and an empty queue, and it raises the revision from the 0 seen above to 1.
  auto moved = kelo.call("queue_move", R"({"from":3,"to":0})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_THAT(moved.body, StartsWith(R"({"queue":[],"context":{)"));
  EXPECT_THAT(moved.body, HasSubstr(R"("revision":1,)"));
  EXPECT_EQ(kelo.call("set_speed", R"({"speed":5})").body, "null");
  // The id is a well-formed UUID that belongs to no track, so the answer is the plain "no track
  // matched" and not an `invalid args` message.
  EXPECT_EQ(kelo.call("queue_jump", R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})").body, R"("no track matched")");
  EXPECT_EQ(kelo.terminate(), 0);
}

// What a music command's reply says: its message and, of the player after
// it, the length of the queue and the volume.
struct Outcome {
  // For a reply that is not a JSON object, such as an error given as a bare string, this holds
  // "unreadable: " and the whole body.
  std::string message;
  // Stays 0 when the reply has no such number, which looks the same as an empty queue. The tests
  // therefore compare it with lengths of 1 and more.
  std::uint64_t queue_len = 0;
  float volume = 0;
};
// Does not fail the test by itself: an unreadable reply ends up in the message, so the caller's
// comparison fails and prints the body.
Outcome outcome_of(const HttpReply& reply) {
  auto value = base::json::parse(reply.body);
  if (!value || !value->as_object()) return {"unreadable: " + reply.body};
  const auto& context = (*value)["context"];
  Outcome o;
  if (auto m = (*value)["message"].as_string()) o.message = *m;
  if (auto n = context["queue_len"].as_u64()) o.queue_len = *n;
  double volume = -1;
  // as_f64 reports success and writes through its argument, so the volume is taken over only when
  // the reply holds a number. The tests use 0.75, which a float holds exactly, and can compare it
  // with EXPECT_EQ.
  if (context["volume"].as_f64(volume)) o.volume = static_cast<float>(volume);
  return o;
}

// The queue serves as the counter: each QUEUE_ADD carried out adds one track, so its length tells
// how many of the sendings had an effect.
TEST(Player, ACommandSentAgainWithItsIdIsCarriedOutOnce) {
  Kelo kelo;
  // `id` is put into the JSON as it stands, so callers bring their own quotes: "null" sends a
  // commandId of null, while an empty string leaves the key out altogether.
  auto queue_one = [&](const std::string& id) {
    auto reply = kelo.call("run_command", R"({"command":{"action":"QUEUE_ADD","count":1})" +
                                              (id.empty() ? "" : R"(,"commandId":)" + id) + "}");
    EXPECT_EQ(reply.status, 200) << id << ": " << reply.body;
    return outcome_of(reply);
  };
  const Outcome first = queue_one(R"("6ba7b810-9dad-11d1-80b4-00c04fd430c8")");
  EXPECT_THAT(first.message, StartsWith("queued 1 track(s): "));
  EXPECT_EQ(first.queue_len, 1u);
  // The same id again, also written in the other accepted forms: answered
  // from the record, and nothing more is queued.
  for (const char* same : {R"("6ba7b810-9dad-11d1-80b4-00c04fd430c8")", R"("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}")",
                           R"("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8")", R"("6ba7b8109dad11d180b400c04fd430c8")"}) {
    SCOPED_TRACE(same);
    // The forms differ in case, braces, prefix and hyphens but name the same UUID. A comparison of
    // the ids as text would take them for new commands and make the queue grow to 2.
    const Outcome again = queue_one(same);
    EXPECT_EQ(again.message, first.message);
    EXPECT_EQ(again.queue_len, 1u);
  }
  // Another id is another command; without an id, or with a null one, every
  // sending counts.
  EXPECT_EQ(queue_one(R"("6ba7b811-9dad-11d1-80b4-00c04fd430c8")").queue_len, 2u);
  // The lengths run on from the 2 above: two sendings without the key give 3 and 4, two with null
  // give 5 and 6.
  EXPECT_EQ(queue_one("").queue_len, 3u);
  EXPECT_EQ(queue_one("").queue_len, 4u);
  EXPECT_EQ(queue_one("null").queue_len, 5u);
  EXPECT_EQ(queue_one("null").queue_len, 6u);
  EXPECT_EQ(kelo.terminate(), 0);
}

// An id is bound to the command it first came with and to that command's result, be it a success
// or a failure. The commands are chosen so that carrying one out again would give a visibly
// different answer.
TEST(Player, AnIdKeepsTheOutcomeOfItsFirstCommand) {
  Kelo kelo;
  // Both arguments are JSON text and go in unchanged. Without an id the key is left out, so such a
  // command is not answered from an earlier one.
  auto send = [&](const std::string& command, const std::string& id = "") {
    return kelo.call("run_command", R"({"command":)" + command + (id.empty() ? "" : R"(,"commandId":)" + id) + "}");
  };
  // The change is relative on purpose: from 1.0 one run gives 0.75 and a second would give 0.5,
  // whereas setting a fixed volume twice would look like setting it once.
  const std::string quieter = R"({"action":"CHANGE_VOLUME","delta":-0.25})";
  const std::string id = R"("0f8fad5b-d9cb-469f-a165-70867728950e")";
  EXPECT_EQ(outcome_of(send(quieter, id)).message, "volume now 75%");
  EXPECT_EQ(outcome_of(send(quieter, id)).volume, 0.75f);

  // Another command under a used id is refused and does nothing.
  auto reused = send(R"({"action":"CHANGE_VOLUME","delta":-0.5})", id);
  EXPECT_EQ(reused.status, 400);
  EXPECT_THAT(reused.body, HasSubstr("Command ID reused with different payload"));
  // Had the refused command run, the volume would have gone from 0.75 to 0.25.
  EXPECT_THAT(kelo.call("get_state").body, HasSubstr(R"("volume":0.75,)"));

  // This id differs from the first in its last digit only, so the same command counts as new and
  // takes the volume from 0.75 to 0.5.
  EXPECT_EQ(outcome_of(send(quieter, R"("0f8fad5b-d9cb-469f-a165-70867728950f")")).message, "volume now 50%");

  // A failure is kept too: sent again once a track plays, it still fails.
  const std::string like_id = R"("7c9e6679-7425-40de-944b-e07fc1f90ae7")";
  // Nothing plays yet, which makes LIKE fail. The reply is kept to be compared whole with the
  // later one.
  auto nothing = send(R"({"action":"LIKE"})", like_id);
  EXPECT_EQ(nothing.status, 400);
  EXPECT_THAT(nothing.body, HasSubstr("nothing is currently playing"));
  ASSERT_EQ(send(R"({"action":"PLAY","query":"boogie"})").status, 200);
  EXPECT_EQ(send(R"({"action":"LIKE"})", like_id).body, nothing.body);
  // The same command without an id succeeds now. This shows that the failure just above came from
  // the record of the id and not from the state of the player.
  EXPECT_EQ(outcome_of(send(R"({"action":"LIKE"})")).message, "liked current track");
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(Player, ARestartComesBackPausedAtTheSavedPosition) {
  // The folder is declared before both programs so that it outlives them; the second one finds
  // there what the first one left.
  TempDir data;
  std::uint64_t paused_at = 0;
  {
    // The inner block ends the first program before the second opens the same data folder. Only
    // paused_at is carried out of it.
    Kelo kelo({.data_dir = data.path()});
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"zen"}})").status, 200);
    auto sought = kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":4000}})");
    ASSERT_THAT(sought.body, HasSubstr(R"("message":"seeked to 4000ms")"));
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
    // It played on between the seek and the pause: longer on a loaded machine.
    paused_at = position_of(kelo.call("get_progress").body);
    ASSERT_GE(paused_at, 4000u);
    EXPECT_EQ(kelo.terminate(), 0);
  }
  Kelo kelo({.data_dir = data.path()});
  auto state = kelo.call("get_state");
  EXPECT_THAT(state.body, HasSubstr(R"("title":"That Zen Moment")"));
  EXPECT_THAT(state.body, HasSubstr(R"("playback_state":"PAUSED")"));
  // Up to 50 ms either way are allowed: a pause at 4120 may come back as anything from 4070 to
  // 4170.
  EXPECT_NEAR(double(position_of(kelo.call("get_progress").body)), double(paused_at), 50);
  EXPECT_EQ(kelo.terminate(), 0);
}

// Sets the program's file-size limit (the soft one, so that it can be raised
// again without privilege). At 0 every write to a file fails, as on a full
// disk, while pipes and sockets go on.
void limit_file_size(pid_t pid, rlim_t bytes) {
  // The current limits are read first so that the hard one is written back unchanged; lifting the
  // soft one to RLIM_INFINITY works only where the hard one is unlimited too. Linux also sends
  // SIGXFSZ to a process that writes past this limit, and its default action ends the process, so
  // the test relies on the program outliving that signal. The ASSERTs need a function that returns
  // void.
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

// Counts lines and not occurrences: a line that holds `needle` twice adds one.
std::size_t lines_with(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// Boogie Party starts while there is still room and That Zen Moment only after the limit is set.
// The title found after the restart therefore tells whether the later session reached the disk or
// only the earlier one.
TEST(Player, PlaybackGoesOnWhileTheDataFolderIsFullAndTheSessionIsSavedOnceThereIsRoom) {
  TempDir data;
  std::uint64_t paused_at = 0;
  {
    Kelo kelo({.data_dir = data.path()});
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
    // From here on the program cannot write to files, though calls and stderr still work, so its
    // replies and messages can be followed.
    limit_file_size(kelo.pid(), 0);

    auto play = kelo.call("run_command", R"({"command":{"action":"PLAY","query":"zen"}})");
    EXPECT_EQ(play.status, 200) << play.body;
    EXPECT_THAT(play.body, StartsWith(R"({"message":"now playing \"That Zen Moment\" by )"));
    EXPECT_THAT(play.body, HasSubstr(R"("playback_state":"PLAYING")"));
    auto sought = kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":4000}})");
    EXPECT_THAT(sought.body, HasSubstr(R"("message":"seeked to 4000ms")"));
    EXPECT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
    paused_at = position_of(kelo.call("get_progress").body);
    ASSERT_GE(paused_at, 4000u);
    // What cannot go on without room says why.
    auto counted = kelo.call("plays_record", R"({"title":"Song","artist":"Band"})");
    // Counting a play is refused with the reason, "no space on the disk", while the playback
    // commands above still succeed under the same limit.
    EXPECT_EQ(counted.status, 400);
    EXPECT_THAT(counted.body, StartsWith(R"("нет места на диске)"));

    // The limit is lifted only after a failed save has been reported. Lifted earlier, the saves
    // might all succeed, and there would be no return of room to announce.
    ASSERT_TRUE(kelo.wait_stderr("[playback storage] нет места на диске"));
    limit_file_size(kelo.pid(), RLIM_INFINITY);
    // Waiting for this line before terminating shows that the session was saved by the running
    // program, and not merely on its way out.
    ASSERT_TRUE(kelo.wait_stderr("[playback storage] there is room on the disk again; the session is saved"));
    // One line for the whole time without room, however many saves failed.
    EXPECT_EQ(lines_with(kelo.stderr_lines(), "[playback storage] нет места на диске"), 1u);
    EXPECT_EQ(kelo.terminate(), 0);
  }
  Kelo kelo({.data_dir = data.path()});
  auto state = kelo.call("get_state");
  EXPECT_THAT(state.body, HasSubstr(R"("title":"That Zen Moment")"));
  EXPECT_THAT(state.body, HasSubstr(R"("playback_state":"PAUSED")"));
  EXPECT_NEAR(double(position_of(kelo.call("get_progress").body)), double(paused_at), 50);
  EXPECT_EQ(kelo.terminate(), 0);
}

// How many times `needle` stands in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  // The search goes on behind each match, so overlapping ones are not counted. `needle` must not
  // be empty: the position would then not advance and the loop would not end.
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Player, TheDemoCatalogueIsListedOnceAfterRestartsAndTheRestoredQueueStillPlays) {
  TempDir data;
  {
    Kelo kelo({.data_dir = data.path()});
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
    ASSERT_THAT(kelo.call("run_command", R"({"command":{"action":"QUEUE_ADD"}})").body,
                HasSubstr("queued 1 track(s): Cloud Dancer"));
    // Paused, the track cannot run out and pull Cloud Dancer from the queue before the program
    // ends.
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);
    EXPECT_EQ(kelo.terminate(), 0);
  }
  const char* titles[] = {"Boogie Party", "Cloud Dancer", "Vibing Over Venus", "Valse Gymnopedie", "That Zen Moment"};
  // One restart would not show entries that pile up from start to start. Each round ends its
  // program before the next one opens the same folder.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("restart " + std::to_string(start));
    Kelo kelo({.data_dir = data.path()});
    auto library = kelo.call("get_library");
    ASSERT_EQ(library.status, 200) << library.body;
    for (const char* title : titles)
      EXPECT_EQ(occurrences(library.body, "\"title\":\"" + std::string(title) + "\""), 1u) << title;
    auto state = kelo.call("get_state");
    EXPECT_THAT(state.body, HasSubstr(R"("title":"Boogie Party")"));
    // The current track is not part of the queue: Boogie Party is current, and the length of 1 is
    // Cloud Dancer alone.
    EXPECT_THAT(state.body, HasSubstr(R"("queue_len":1,)"));
    // Only the last round plays on, because NEXT uses up the queue and the saved session would no
    // longer match the checks above in a further round.
    if (start == 3) {
      auto resumed = kelo.call("run_command", R"({"command":{"action":"RESUME"}})");
      EXPECT_THAT(resumed.body, HasSubstr(R"("playback_state":"PLAYING")"));
      const auto first = position_of(kelo.call("get_progress").body);
      EXPECT_TRUE(position_passes(kelo, first)) << "the restored track does not play";
      // NEXT takes Cloud Dancer out of the queue and makes it current, which brings the length
      // from 1 to 0. The restored entry is thus shown to be playable and not just counted.
      auto next = kelo.call("run_command", R"({"command":{"action":"NEXT"}})");
      EXPECT_THAT(next.body, HasSubstr(R"("title":"Cloud Dancer")"));
      EXPECT_THAT(next.body, HasSubstr(R"("queue_len":0,)"));
    }
    EXPECT_EQ(kelo.terminate(), 0);
  }
}

}  // namespace
}  // namespace e2e
