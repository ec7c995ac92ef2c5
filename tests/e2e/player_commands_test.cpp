// The player commands over local folders, offline copies and online tracks as
// a user meets them: a folder of real tagged files imported and played, an
// offline copy kept through a fake yt-dlp and removed again, and what every
// such command answers to arguments it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_program.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts overlapping hits too, because the search goes on one character after the last hit: "aa"
// is found twice in "aaa". The needles used below cannot overlap themselves, so there each hit
// stands for one track.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PlayerCommands, AnImportedFolderPlays) {
  TempDir music, elsewhere;
  // Each entry is a path, title, artist and container format, and 61 is the length in seconds,
  // just over the one-minute lower limit that the import applies. The set covers nested folders,
  // an upper-case extension, a name that is nothing but ".flac", and a file outside the folder.
  make_tagged(61, {
                      {music / "Alpha.mp3", "Alpha", "Band A", "mp3"},
                      {music / "sub/beta.flac", "Beta", "Band B", "flac"},
                      {music / "sub/gamma.ogg", "Gamma", "Band C", "ogg"},
                      {music / "sub/deep/delta.opus", "Delta", "Band D", "opus"},
                      {music / "epsilon.m4a", "Epsilon", "Band E", "ipod"},
                      {music / "zeta.wav", "Zeta", "Band F", "wav"},
                      {music / "LOUD.MP3", "Loud", "Band G", "mp3"},
                      {music / ".flac", "Hidden", "Nobody", "flac"},
                      {elsewhere / "linked.ogg", "Linked", "Band H", "ogg"},
                  });
  // Half the shortest accepted length, so this file must be left out for its duration alone: its
  // name, tags and format are like those of Alpha.mp3.
  make_tagged(30, {{music / "short.mp3", "Short", "Band Z", "mp3"}});
  // linked.ogg lies in a separate temporary folder and is reached only through this link, so
  // finding "Linked" in the reply shows that the import follows directory links.
  fs::create_directory_symlink(elsewhere.path(), music / "link");

  Kelo kelo;
  auto imported = kelo.call("import_music_folder", R"({"folder":")" + music.path().string() + R"("})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The pattern stops after "Band ", so it ties each title to a tagged artist without checking the
  // artist's letter.
  for (std::string title : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta", "Loud", "Linked"}) {
    EXPECT_THAT(imported.body, HasSubstr(R"("title":")" + title + R"(","artist":"Band )")) << title;
  }
  // Neither title may occur anywhere in the reply. "Short" is dropped for its length; "Hidden"
  // sits in a file whose whole name is ".flac", where the leading dot makes a hidden name and not
  // an extension.
  EXPECT_THAT(imported.body, ::testing::Not(HasSubstr("Short")));
  EXPECT_THAT(imported.body, ::testing::Not(HasSubstr("Hidden")));
  // The demo catalogue's five and the eight new ones, each a whole track.
  EXPECT_EQ(count(imported.body, R"("recording_id":null,"source_key":null,"id":")"), 13u) << imported.body;
  // The genre and the fixed vibe together mark an imported file. Eight of the thirteen tracks
  // carry them, which separates the import from the five demo tracks counted above.
  EXPECT_EQ(count(imported.body, R"("genre":"Local","vibe":{"energy":0.5,"darkness":0.4,"vocal_probability":0.5})"),
            8u);
  // The reply does not say which files were passed over; that is told on stderr, with the measured
  // length and the accepted range.
  EXPECT_TRUE(kelo.wait_stderr("short.mp3 (30 s is outside 1-10 minutes)"));

  auto play = kelo.call("run_command", R"({"command":{"action":"PLAY","query":"Delta"}})");
  ASSERT_EQ(play.status, 200) << play.body;
  // The message is itself a JSON string, so the backslashes before the quotes around the title are
  // part of the expected text. The match ends after "Local, " and leaves the rest of the bracket
  // open.
  EXPECT_THAT(play.body, StartsWith(R"({"message":"now playing \"Delta\" by Band D [Local, )"));
  EXPECT_THAT(play.body, HasSubstr(R"("playback_state":"PLAYING")"));
  // A state of PLAYING alone would not show that audio moves, so the position is read once and
  // then polled until it has grown. The last reply is kept outside the lambda for the failure text
  // and the duration check.
  auto first = kelo.call("get_progress");
  HttpReply later;
  EXPECT_TRUE(eventually([&] {
    later = kelo.call("get_progress");
    return position_of(later.body) > position_of(first.body);
  })) << first.body << " " << later.body;
  // A prefix of the number in milliseconds, since an encoder may pad the audio: 61000 and 61040
  // both match, 60999 does not.
  EXPECT_THAT(later.body, HasSubstr(R"("duration_ms":61)"));

  // A folder that does not exist gets the same answer as one without audio. The trailing space
  // comes back in the message, so the path is reported as it was given and not trimmed.
  auto missing = kelo.call("import_music_folder", R"({"folder":"/no/such/folder "})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"("no supported audio files found in /no/such/folder ")");
  // The exit status is part of the test: a program that gave the right replies but crashed or
  // failed while shutting down does not pass.
  EXPECT_EQ(kelo.terminate(), 0);
}

// Runs a program to its end; false unless it succeeded.
bool ran(const std::string& program, std::vector<std::string> args) {
  auto child = platform::process::spawn(platform::process::Command{.program = program, .args = std::move(args)});
  // The spawn result is tested first, so a program that could not be started, for example because
  // it is not installed, gives false without a wait on a child that does not exist.
  return child && child->wait().success();
}

// ffmpeg's MP3 carries an ID3v2 tag that holds only the encoder's name; a
// tag editor that writes ID3v1 then puts the title and artist in that tag.
TEST(PlayerCommands, AFileTaggedByAnId3v1EditorIsImportedWithItsTags) {
  TempDir music;
  const std::string file = (music / "encoded.mp3").string();
  // The tone lasts 61 s because anything under a minute would be refused for its length, whatever
  // its tags say. The low sample rate and single channel keep the encoding quick.
  ASSERT_TRUE(ran("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=8000:duration=61", "-ac", "1", file}));
  // Edits the finished file in place, so it has to come after ffmpeg. Both tools must be
  // installed, or the test stops at its assertion.
  ASSERT_TRUE(ran("id3", {"-t", "Tagged Title", "-a", "Tagged Artist", "-g", "Blues", file}));

  Kelo kelo;
  auto imported = kelo.call("import_music_folder", R"({"folder":")" + music.path().string() + R"("})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // ID3v1 stores the genre as a number, and Blues is number 0, so this also checks that a zero is
  // read as a genre and not as a missing one.
  EXPECT_THAT(imported.body, HasSubstr(R"("title":"Tagged Title","artist":"Tagged Artist","genre":"Blues",)"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, AnOfflineCopyIsKeptListedAndRemoved) {
  FakeProgram tool("yt-dlp");
  // The download is 68 bytes: the four-byte marker that opens a FLAC file and 64 bytes of filler.
  // It is stored, listed and removed here but not played, so it needs no real audio.
  tool.answer({.file = "fLaC" + std::string(64, 'x')});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  const std::string copy =
      R"([{"key":"yt-keep_1","title":"Kept","artist":"Band","thumbnail":"https://i.example/k.jpg","duration_secs":201}])";

  // The kind and id become the copy's key: "youtube" and "keep_1" give "yt-keep_1". The reply is
  // the list of copies after the save, which is why the same text is expected from offline_list.
  auto saved = kelo.call("offline_save", R"({"item":{"kind":"youtube","id":"keep_1","title":"Kept","artist":"Band",)"
                                         R"("thumbnail":"https://i.example/k.jpg","duration_secs":201},"alternates":null})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, copy);
  EXPECT_EQ(kelo.call("offline_list").body, copy);
  const std::string dir = (kelo.dir() / "offline").string();
  // One copy is two files on disk, the audio and a JSON file beside it, so each counter stands at
  // 1. Both must be back at 0 after the removal.
  EXPECT_EQ(kelo.call("offline_info").body, R"({"dir":")" + dir + R"(","json_files":1,"audio_files":1})");

  // The key is used to name files, so one with path separators is refused with "invalid track key"
  // instead of being joined to the offline folder.
  auto refused = kelo.call("offline_remove", R"({"key":"yt-keep_1/../x"})");
  EXPECT_EQ(refused.body, R"("некорректный ключ трека")");
  EXPECT_EQ(kelo.call("offline_remove", R"({"key":"yt-keep_1"})").body, "[]");
  EXPECT_EQ(kelo.call("offline_list").body, "[]");
  EXPECT_EQ(kelo.call("offline_info").body, R"({"dir":")" + dir + R"(","json_files":0,"audio_files":0})");
  EXPECT_FALSE(fs::exists(kelo.dir() / "offline" / "yt-keep_1.flac"));
  // The one run belongs to the save. Listing, counting, the refused key and the removal must all
  // do without the tool.
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, AnOfflineSaveOfAReferenceThatCouldNeverBeOneIsRefusedAtOnce) {
  // A yt-dlp that finds the title and saves whatever it is asked for: such a
  // reference must not end as a copy of the first hit.
  FakeProgram tool("yt-dlp");
  tool.answer({.out = R"({"entries":[{"id":"hit_1","title":"Band - Kept","channel":"Band","duration":200}]})",
               .file = "fLaC" + std::string(64, 'x')});
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // Each pair holds the reference's kind and id as raw JSON, then the expected refusal. An unknown
  // kind is "no track data"; an empty id and one of 1 << 20 = 1048576 characters are both "invalid
  // track key".
  const std::pair<std::string, std::string> cases[] = {
      {R"("kind":"../../x","id":"v1")", "нет данных трека"},
      {R"("kind":"youtube","id":"")", "некорректный ключ трека"},
      {R"("kind":"youtube","id":")" + std::string(1 << 20, 'a') + "\"", "некорректный ключ трека"},
  };
  for (const auto& [ref, text] : cases) {
    // Cut to 40 characters because the last case would otherwise put a megabyte of text into a
    // failure report.
    SCOPED_TRACE(ref.substr(0, 40));
    auto reply = kelo.call("offline_save", R"({"item":{)" + ref +
                                               R"(,"title":"Kept","artist":"Band","thumbnail":null,"duration_secs":200}})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "\"" + text + "\"");
  }
  EXPECT_EQ(kelo.call("offline_list").body, "[]");
  // The fake would have answered a search and a download alike, so an empty call list shows that
  // the refusal came before either was tried.
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, AYtdlpKilledWithoutAWordIsToldByItsSignal) {
  // As the kernel's out-of-memory killer ends it.
  platform::testkit::ScriptedProgram tool("yt-dlp", "kill -KILL $$\n");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  auto reply = kelo.call("offline_save", R"({"item":{"kind":"youtube","id":"gone_1","title":"Kept","artist":"Band",)"
                                         R"("thumbnail":null,"duration_secs":200}})");
  EXPECT_EQ(reply.status, 400);
  // The tool wrote nothing to stderr that could be quoted, so the message has to name the signal
  // and its number. Whatever follows the bracket is left open.
  EXPECT_THAT(reply.body, StartsWith(R"("yt-dlp завершился с ошибкой: остановлен сигналом SIGKILL (9))"));
  // Asks for at least one run and no exact number: what matters is that the error comes from a
  // tool that really ran.
  EXPECT_FALSE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, AChosenSearchResultPlaysFromTheCache) {
  FakeProgram tool("yt-dlp");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // The file name is the key made from kind and id, so the result with id "stored_1" is found in
  // the cache. It is put there after the start, which means the cache is looked up when the track
  // is played.
  make_tagged(61, {{kelo.dir() / "caches/audio-hq-v2/yt-stored_1.mp3", "Stored", "Band", "mp3"}});
  // startIndex counts from zero, so 1 picks "Stored". The result before it has no stored audio and
  // would need yt-dlp; the empty call list at the end shows it is not fetched.
  auto play = kelo.call("play_search_results",
                        R"({"tracks":[{"kind":"youtube","id":"elsewhere","title":"Before","artist":"Band"},)"
                        R"({"kind":"youtube","id":"stored_1","title":"Stored","artist":"Band","thumbnail":null}],)"
                        R"("startIndex":1})");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_THAT(play.body, HasSubstr(R"("title":"Stored")"));
  EXPECT_THAT(play.body, HasSubstr(R"("bounded":true)"));
  std::string state;
  eventually([&] {
    state = kelo.call("get_state").body;
    return state.find(R"("loading":false)") != std::string::npos;
  });
  EXPECT_THAT(state, HasSubstr(R"("playback_state":"PLAYING")"));
  // The chosen result is the last of the two, and a bounded list is not refilled, so nothing
  // follows it.
  EXPECT_THAT(state, HasSubstr(R"("queue_ends":true)"));
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, SearchResultsThatCouldNeverPlayAreRefusedAtOnce) {
  // "what" labels the case in a failure, "tracks" is the inside of the JSON array without its
  // brackets, and "error" is the reply without its quotes.
  struct Case {
    const char* what;
    std::string tracks;
    std::string error;
  };
  auto ref = [](const std::string& fields) { return R"({"title":"T","artist":"A",)" + fields + "}"; };
  const std::string good = ref(R"("kind":"youtube","id":"ok_1")");
  // In the address case the kind and id are valid, so the url alone causes the refusal. The last
  // case starts at a playable result and still fails, because the whole list is checked before
  // anything begins.
  const Case cases[] = {
      {"a kind that names no service", ref(R"("kind":"../../x","id":"v1")"), "нет данных трека"},
      {"an empty kind", ref(R"("kind":"","id":"v1")"), "нет данных трека"},
      {"an empty id", ref(R"("kind":"youtube","id":"")"), "некорректный ключ трека"},
      {"a local file as its address", ref(R"("kind":"youtube","id":"v1","url":"file:///etc/passwd")"),
       "Нет ссылки на аудио"},
      {"an id longer than any service's", ref(R"("kind":"youtube","id":")" + std::string(1 << 20, 'a') + "\""),
       "некорректный ключ трека"},
      {"a bad result behind the chosen one", good + "," + ref(R"("kind":"","id":"v2")"), "нет данных трека"},
  };
  FakeProgram tool("yt-dlp");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = kelo.call("play_search_results", R"({"tracks":[)" + c.tracks + R"(],"startIndex":0})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "\"" + c.error + "\"");
  }
  // Nothing was made current, nothing fetched.
  const std::string state = kelo.call("get_state").body;
  EXPECT_THAT(state, HasSubstr(R"("current_track":null)"));
  EXPECT_THAT(state, HasSubstr(R"("playback_state":"IDLE")"));
  EXPECT_TRUE(tool.calls().empty());

  // Stored audio plays even for a result that names no way to fetch it.
  make_tagged(61, {{kelo.dir() / "caches/audio-hq-v2/au-9001.mp3", "Stored", "Band", "mp3"}});
  auto play = kelo.call("play_search_results",
                        R"({"tracks":[{"kind":"audius","id":"9001","title":"Stored","artist":"Band"},)" + good +
                            R"(],"startIndex":0})");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_THAT(play.body, HasSubstr(R"("title":"Stored")"));
  // The stored file needs no fetch, so the reply to the command itself already says that loading
  // is over and no polling is needed.
  EXPECT_THAT(play.body, HasSubstr(R"("loading":false)"));
  auto first = kelo.call("get_progress");
  EXPECT_TRUE(eventually([&] { return position_of(kelo.call("get_progress").body) > position_of(first.body); }))
      << first.body;
  // While the stored track plays, the result queued behind it is fetched
  // ahead; that fetch comes after any of the stored one or of a refused
  // result would have, and it is the only one yt-dlp is asked for.
  ASSERT_TRUE(eventually([&] { return !tool.calls().empty(); }));
  for (const auto& call : tool.calls()) EXPECT_EQ(call.back(), "https://www.youtube.com/watch?v=ok_1");
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, OfflineCopiesPlayByTheirKeys) {
  FakeProgram tool("yt-dlp");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // At 1.5 s each, the copies can play to their end within the test. The import's one-minute limit
  // does not apply to audio already in the cache.
  make_tagged(1.5, {{kelo.dir() / "caches/audio-hq-v2/yt-one.mp3", "One", "Band", "mp3"},
                    {kelo.dir() / "caches/audio-hq-v2/yt-two.mp3", "Two", "Band", "mp3"},
                    {kelo.dir() / "caches/audio-hq-v2/yt-three.mp3", "Three", "Band", "mp3"}});
  // Kept from the cache: yt-dlp is never asked.
  for (std::string id : {"one", "two", "three"}) {
    // The saved titles ("Song one") differ from the tags inside the files ("One"), so the replies
    // below show that the title comes from the saved item.
    auto saved = kelo.call("offline_save", R"({"item":{"kind":"youtube","id":")" + id +
                                               R"(","title":"Song )" + id + R"(","artist":"Band","duration_secs":2}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  auto one = kelo.call("play_offline", R"({"key":"yt-two"})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_THAT(one.body, HasSubstr(R"("source_key":"yt-two")"));
  EXPECT_THAT(one.body, HasSubstr(R"("title":"Song two","artist":"Band","genre":"Не указан")"));
  EXPECT_THAT(one.body, HasSubstr(R"("bounded":true,"endless":false)"));

  // Index 2 is the third and last key. The two keys before it are not queued, hence the empty
  // queue.
  auto from_third = kelo.call("play_offline_list", R"({"keys":["yt-one","yt-two","yt-three"],"startIndex":2})");
  ASSERT_EQ(from_third.status, 200) << from_third.body;
  EXPECT_THAT(from_third.body, HasSubstr(R"("title":"Song three")"));
  EXPECT_THAT(kelo.call("get_queue").body, StartsWith(R"({"queue":[],)"));

  auto from_first = kelo.call("play_offline_list", R"({"keys":["yt-one","yt-two","yt-three"],"startIndex":null})");
  ASSERT_EQ(from_first.status, 200) << from_first.body;
  EXPECT_THAT(from_first.body, HasSubstr(R"("title":"Song one")"));
  // Read right after the start, since the list moves on by itself once the first copy's 1.5 s are
  // over. The pattern has to match the whole reply, which fixes both the number of queued tracks
  // and their order.
  const auto queue = kelo.call("get_queue").body;
  EXPECT_THAT(queue, ::testing::MatchesRegex(R"(\{"queue":\[\{.*"title":"Song two".*\},\{.*"title":"Song three".*\}\],.*)"));
  // The short copies play out and the list ends instead of refilling.
  std::string state;
  // The flag turns true when the last track is current, after two copies of 1.5 s, so about 3 s
  // in. The title check then shows that the list stopped at "Song three".
  eventually([&] {
    state = kelo.call("get_state").body;
    return state.find(R"("queue_ends":true)") != std::string::npos;
  });
  EXPECT_THAT(state, HasSubstr(R"("queue_ends":true)"));
  EXPECT_THAT(state, HasSubstr(R"("title":"Song three")"));
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, ArgumentsThatCannotBeUsed) {
  struct Case {
    std::string command;
    std::string args;
    std::string reply;
  };
  const std::string ref = R"({"kind":"youtube","id":"v","title":"T","artist":"A"})";
  // Arguments are decoded before their content is judged: an empty track list with no startIndex
  // is told about the missing index, and only with index 0 about the empty list. For
  // play_offline_list the index may be left out, so empty keys fail on the position; with one key,
  // index 1 fails there too, before the key is looked up. The tripled backslashes yield the
  // escaped quotes of the JSON reply.
  const Case cases[] = {
      {"queue_online", "{}",
       "invalid args `item` for command `queue_online`: command queue_online missing required key item"},
      {"queue_online", R"({"item":)" + ref + "}",
       "invalid args `next` for command `queue_online`: command queue_online missing required key next"},
      {"queue_youtube", R"({"item":)" + ref + R"(,"next":"yes"})",
       "invalid args `next` for command `queue_youtube`: invalid type: string \\\"yes\\\", expected a boolean"},
      {"queue_youtube", R"({"item":{"kind":"youtube","id":"v","title":"T"},"next":true})",
       "invalid args `item` for command `queue_youtube`: missing field `artist`"},
      {"prefetch_online", "{}",
       "invalid args `item` for command `prefetch_online`: command prefetch_online missing required key item"},
      {"offline_save", R"({"alternates":[]})",
       "invalid args `item` for command `offline_save`: command offline_save missing required key item"},
      {"offline_save", R"({"item":)" + ref + R"(,"alternates":{}})",
       "invalid args `alternates` for command `offline_save`: invalid type: map, expected a sequence"},
      {"offline_remove", "{}",
       "invalid args `key` for command `offline_remove`: command offline_remove missing required key key"},
      {"play_search_results", R"({"tracks":[]})",
       "invalid args `startIndex` for command `play_search_results`: command play_search_results missing required key "
       "startIndex"},
      {"play_search_results", R"({"tracks":[],"startIndex":-1})",
       "invalid args `startIndex` for command `play_search_results`: invalid value: integer `-1`, expected u64"},
      {"play_search_results", R"({"tracks":[{"kind":"youtube","id":"v","title":"T"}],"startIndex":0})",
       "invalid args `tracks` for command `play_search_results`: missing field `artist`"},
      {"play_search_results", R"({"tracks":[],"startIndex":0})", "Пустой список или неверная позиция"},
      {"play_youtube", R"({"id":"v","title":"T"})",
       "invalid args `artist` for command `play_youtube`: command play_youtube missing required key artist"},
      // An id that is no file-name stem is refused at once, as queue_online refuses it.
      {"play_youtube", R"({"id":"../../x","title":"T","artist":"A"})", "некорректный ключ трека"},
      {"play_search_results",
       R"({"tracks":[{"kind":"youtube","id":"ok","title":"T","artist":"A"},)"
       R"({"kind":"youtube","id":"../../x","title":"T","artist":"A"}],"startIndex":0})",
       "некорректный ключ трека"},
      {"playlist_play", R"({"id":"p"})",
       "invalid args `shuffle` for command `playlist_play`: command playlist_play missing required key shuffle"},
      {"playlist_play", R"({"id":"p","shuffle":false})", "плейлист не найден"},
      {"playlist_random", "{}",
       "invalid args `id` for command `playlist_random`: command playlist_random missing required key id"},
      {"play_tracks", R"({"tracks":[{"provider_id":"1","title":"T","artist":"A","genre":"G"}]})",
       "invalid args `tracks` for command `play_tracks`: missing field `duration`"},
      {"play_tracks", R"({"tracks":[{"provider_id":"1","title":"T","artist":"A","genre":"G","duration":1.5}]})",
       "invalid args `tracks` for command `play_tracks`: invalid type: floating point `1.5`, expected u64"},
      {"play_tracks", R"({"tracks":[]})", "Чарт пуст"},
      {"play_online", "{}",
       "invalid args `track` for command `play_online`: command play_online missing required key track"},
      {"play_online", R"({"track":{"provider_id":"1","title":"T","artist":"A","genre":"G"}})",
       "invalid args `track` for command `play_online`: missing field `duration`"},
      {"play_stream_list", R"({"tracks":null})",
       "invalid args `tracks` for command `play_stream_list`: invalid type: null, expected a sequence"},
      {"play_stream_list", R"({"tracks":[]})", "none of the tracks could be played: "},
      {"play_offline", "{}",
       "invalid args `key` for command `play_offline`: command play_offline missing required key key"},
      {"play_offline", R"({"key":"yt-nothing"})", "трек не найден в офлайн-библиотеке"},
      {"play_offline_list", R"({"keys":"yt-a"})",
       "invalid args `keys` for command `play_offline_list`: invalid type: string \\\"yt-a\\\", expected a sequence"},
      {"play_offline_list", R"({"keys":[],"startIndex":-1})",
       "invalid args `startIndex` for command `play_offline_list`: invalid value: integer `-1`, expected u64"},
      {"play_offline_list", R"({"keys":[],"startIndex":0.5})",
       "invalid args `startIndex` for command `play_offline_list`: invalid type: floating point `0.5`, expected u64"},
      {"play_offline_list", R"({"keys":[]})", "Неверная позиция в списке"},
      {"play_offline_list", R"({"keys":["yt-a"],"startIndex":1})", "Неверная позиция в списке"},
      {"play_library_run", "{}",
       "invalid args `keys` for command `play_library_run`: command play_library_run missing required key keys"},
      {"play_library_run", R"({"keys":[]})", "в библиотеке нет треков"},
      {"import_music_folder", R"({"folder":null})",
       "invalid args `folder` for command `import_music_folder`: invalid type: null, expected a string"},
  };
  FakeProgram tool("yt-dlp");
  Kelo kelo({.env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // One running program takes every case in turn, so a refusal must also leave it able to answer
  // the next command.
  for (const auto& c : cases) {
    auto reply = kelo.call(c.command, c.args);
    EXPECT_EQ(reply.status, 400) << c.command << " " << c.args;
    EXPECT_EQ(reply.body, "\"" + c.reply + "\"") << c.command << " " << c.args;
  }
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(PlayerCommands, AnOfflineCopyThatFindsNoRoomNamesTheDisk) {
  SmallDisk disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  FakeProgram tool("yt-dlp");
  // yt-dlp's own failure; then a run whose writer failed while the tool
  // itself answered success.
  tool.answer({.exit_code = 1, .err = "ERROR: unable to write data: [Errno 28] No space left on device"});
  // The fake gives its answers in order, so room_1 meets the tool that reports the full disk
  // itself, and room_2 the one that exits with 0 although its 64 KiB could not be written.
  tool.answer({.file = "fLaC" + std::string(64 * 1024, 'x')});
  Kelo kelo({.data_dir = disk.path(), .env = {{"TAVILUNE_YTDLP", tool.path().string()}}});
  // The program keeps its data on the small disk, so the engine has to be up before the disk is
  // filled; otherwise the start itself would run out of room.
  kelo.wait_engine();
  for (std::string id : {"room_1", "room_2"}) {
    SCOPED_TRACE(id);
    // Filled again right before each save: room the program let go since
    // would let the writer put part of its file down.
    disk.fill();
    const auto saved = kelo.call("offline_save", R"({"item":{"kind":"youtube","id":")" + id +
                                                     R"(","title":"Room","artist":"Band","duration_secs":201}})");
    EXPECT_EQ(saved.status, 400);
    // Both failures must lead to the same message, which names the step and the full disk. The
    // system's own wording in the bracket is left open.
    EXPECT_THAT(saved.body, StartsWith("\"Не удалось записать трек на диск (сохранить скачанный трек): "
                                       "нет места на диске ("));
    // "Nothing found" would mean that the full disk was taken for a failed search for the track.
    EXPECT_THAT(saved.body, ::testing::Not(HasSubstr("Ничего не найдено")));
  }
  // Each save ended with its first run.
  EXPECT_EQ(tool.calls().size(), 2u);
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
