// The taste mechanisms as a start meets them: a real start writes the
// population to mechanisms.json and logs its judges, once per start; with
// enough listens in the log the members are judged and one offspring is
// tried; a smoke run leaves the file alone. The endless library run over
// the offline copies, with the pick labels it hands to the listening log.
// And the vibes the analysis stores, across a kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/sqlite.hpp"
#include "kelo_harness.hpp"
#include "test_paths.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kDefaultPopulation = R"({
  "members": [
    {
      "mechanism": {
        "kind": "Centre"
      },
      "fitness": 0.5,
      "trials": 0
    },
    {
      "mechanism": {
        "kind": "Knn",
        "k": 7
      },
      "fitness": 0.5,
      "trials": 0
    },
    {
      "mechanism": {
        "kind": "ArtistRate"
      },
      "fitness": 0.5,
      "trials": 0
    }
  ],
  "generation": 0
})";

// One record of embeddings.bin: key length (u16 LE), key, 512 f32 LE.
std::string embedding_record(const std::string& key, std::size_t axis, std::size_t aside) {
  std::string out;
  out.push_back(static_cast<char>(key.size() & 0xff));
  out.push_back(static_cast<char>(key.size() >> 8));
  out += key;
  for (std::size_t i = 0; i < 512; ++i) {
    const float v = i == axis ? 0.8f : i == aside ? 0.6f : 0.0f;
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    out.append(bytes, 4);
  }
  return out;
}

// Forty listens of the last two days, each of its own track: finished ones
// sound alike, skipped ones sound alike and differ from them.
std::map<std::string, std::string> forty_listens() {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  std::string log, embeddings;
  for (int i = 0; i < 40; ++i) {
    const bool finished = i % 2 == 0;
    const std::string key = "key-" + std::to_string(i);
    log += R"({"v":1,"id":"listen-)" + std::to_string(i) + R"(","device":"dev","ts":)" +
           std::to_string(now - 172800 + static_cast<std::uint64_t>(i) * 3600) + R"(,"tz_min":0,"key":")" + key +
           R"(","title":"Song )" + std::to_string(i) + R"(","artist":")" + (finished ? "Liked" : "Skipped") +
           R"(","listened_ms":)" + (finished ? "180000" : "0") + R"(,"duration_ms":180000,"reason":")" +
           (finished ? "finished" : "skip") + "\"}\n";
    embeddings += embedding_record(key, finished ? 0 : 1, 2 + static_cast<std::size_t>(i));
  }
  return {{"listens.jsonl", log}, {"embeddings.bin", embeddings}};
}

TEST(TasteMechanisms, AFreshStartWritesTheDefaultPopulation) {
  Kelo kelo({.smoke = false});
  ASSERT_TRUE(kelo.wait_stderr("[taste] judges generation 0: "));
  EXPECT_EQ(read_file(kelo.dir() / "mechanisms.json"), kDefaultPopulation);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(TasteMechanisms, FortyListensAreJudgedAtEveryStart) {
  Kelo kelo({.smoke = false, .files = forty_listens()});
  ASSERT_TRUE(kelo.wait_stderr("[taste] judges generation 1: "));
  const auto text = read_file(kelo.dir() / "mechanisms.json");
  std::size_t members = 0;
  for (auto at = text.find("\"mechanism\""); at != std::string::npos; at = text.find("\"mechanism\"", at + 1))
    ++members;
  EXPECT_EQ(members, 4u) << text;
  EXPECT_THAT(text, HasSubstr("\"trials\": 1"));
  EXPECT_TRUE(text.ends_with("\"generation\": 1\n}")) << text;
  EXPECT_EQ(kelo.terminate(), 0);

  // The next start judges the same members once more.
  Kelo again({.data_dir = kelo.dir(), .smoke = false,
              .env = {{"XDG_DATA_HOME", kelo.dir().parent_path().string()}}});
  EXPECT_TRUE(again.wait_stderr("[taste] judges generation 2: "));
  EXPECT_THAT(read_file(kelo.dir() / "mechanisms.json"), HasSubstr("\"trials\": 2"));
  EXPECT_EQ(again.terminate(), 0);
}

TEST(TasteMechanisms, ASmokeRunWritesNoPopulation) {
  Kelo kelo;
  ASSERT_EQ(kelo.call("listens_summary").status, 200);
  EXPECT_EQ(kelo.terminate(), 0);
  EXPECT_FALSE(fs::exists(kelo.dir() / "mechanisms.json"));
  for (const auto& line : kelo.stderr_lines()) EXPECT_THAT(line, ::testing::Not(StartsWith("[taste] ")));
}

// ---- library runs ----

// Offline copies as the library keeps them: a row of the "offline"
// collection each, and its audio file in offline/.
void keep_offline(const Kelo& kelo, const std::vector<std::string>& ids, double seconds) {
  std::vector<Tagged> files;
  for (const auto& id : ids) files.push_back({kelo.dir() / "offline" / ("yt-" + id + ".mp3"), "Song " + id, "Band", "mp3"});
  make_tagged(seconds, files);
  auto db = base::sqlite::Connection::open(kelo.dir() / "library.sqlite3");
  ASSERT_TRUE(db) << db.error();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string key = "yt-" + ids[i];
    const std::string payload = R"({"key":")" + key + R"(","title":"Song )" + ids[i] +
                                R"(","artist":"Band","thumbnail":null,"duration_secs":)" +
                                std::to_string(static_cast<int>(seconds)) + "}";
    ASSERT_TRUE(db->execute("INSERT INTO library_rows VALUES('offline',?1,?2,?3)", key,
                            static_cast<std::int64_t>(i), payload));
  }
  ASSERT_TRUE(db->execute("INSERT INTO library_revisions VALUES('offline',1) "
                          "ON CONFLICT(collection) DO UPDATE SET revision=revision+1"));
}

nlohmann::json queue_of(Kelo& kelo) { return nlohmann::json::parse(kelo.call("get_queue").body)["queue"]; }

// Polls until `done` holds for the reply of the command; the last reply.
template <class Done>
std::string poll(Kelo& kelo, std::string_view command, Done done) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    body = kelo.call(command).body;
    if (done(body)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return body;
}

// Polls until `done` holds; whether it did before the limit.
template <class Done>
bool wait_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(LibraryRuns, ThreeCopiesPlayAsAnEndlessRunUntilAnotherPlay) {
  Kelo kelo;
  keep_offline(kelo, {"one", "two", "three"}, 30);

  auto none = kelo.call("play_library_run", R"({"keys":["yt-elsewhere"]})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"("в библиотеке нет треков")");

  auto started = kelo.call("play_library_run", R"({"keys":[]})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_THAT(started.body, StartsWith(R"({"message":"now playing \"Song )"));
  EXPECT_THAT(kelo.call("get_state").body, HasSubstr(R"("endless":true)"));

  // The refill starts at once and queues the three over and over.
  const auto full = poll(kelo, "get_queue", [](const std::string& body) {
    return nlohmann::json::parse(body)["queue"].size() >= 8;
  });
  const auto queue = nlohmann::json::parse(full)["queue"];
  ASSERT_GE(queue.size(), 8u) << full;
  std::set<std::string> keys;
  for (const auto& t : queue) {
    EXPECT_EQ(t["genre"], "Не указан");
    EXPECT_EQ(t["artist"], "Band");
    keys.insert(t["title"].get<std::string>());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"Song one", "Song two", "Song three"}));

  // A play of a catalogue track ends the run: its thread ends at its next
  // check, and an emptied queue stays empty, where a running one would refill
  // it at once.
  ASSERT_TRUE(kelo.has_thread("library-run"));
  auto play = kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_THAT(kelo.call("get_state").body, HasSubstr(R"("endless":false)"));
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"QUEUE_CLEAR"}})").status, 200);
  EXPECT_TRUE(wait_until([&] { return !kelo.has_thread("library-run"); }));
  EXPECT_TRUE(queue_of(kelo).empty()) << queue_of(kelo).dump();
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(LibraryRuns, ARunOfThreeCopiesGoesOnWithTheTwoLeftWhenOneIsRemoved) {
  Kelo kelo;
  keep_offline(kelo, {"one", "two", "three"}, 30);
  ASSERT_EQ(kelo.call("play_library_run", R"({"keys":[]})").status, 200);
  ASSERT_GE(nlohmann::json::parse(poll(kelo, "get_queue", [](const std::string& body) {
              return nlohmann::json::parse(body)["queue"].size() >= 8;
            }))["queue"].size(), 8u);

  auto removed = kelo.call("offline_remove", R"({"key":"yt-two"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Past everything queued before the removal.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(kelo.call("run_command", R"({"command":{"action":"NEXT"}})").status, 200);

  const auto refilled = poll(kelo, "get_queue", [](const std::string& body) {
    return nlohmann::json::parse(body)["queue"].size() >= 8;
  });
  const auto queue = nlohmann::json::parse(refilled)["queue"];
  ASSERT_GE(queue.size(), 8u) << refilled;
  std::set<std::string> titles;
  for (const auto& t : queue) titles.insert(t["title"].get<std::string>());
  EXPECT_EQ(titles, (std::set<std::string>{"Song one", "Song three"}));
  EXPECT_THAT(kelo.call("get_state").body, HasSubstr(R"("endless":true)"));
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(LibraryRuns, ALikedCopyWithAnEmbeddingLabelsEveryPick) {
  std::string embeddings;
  const std::vector<std::string> ids = {"one", "two", "three", "four"};
  for (std::size_t i = 0; i < ids.size(); ++i) embeddings += embedding_record("yt-" + ids[i], 0, 2 + i);
  Kelo kelo({.files = {{"embeddings.bin", embeddings}}});
  keep_offline(kelo, ids, 30);
  ASSERT_EQ(kelo.call("like_toggle", R"({"title":"Song two","artist":"Band"})").status, 200);

  auto started = kelo.call("play_library_run", R"({"keys":[]})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto next = kelo.call("run_command", R"({"command":{"action":"NEXT"}})");
  ASSERT_EQ(next.status, 200) << next.body;

  poll(kelo, "listens_summary", [](const std::string& body) { return body.starts_with(R"({"sessions":1,)"); });
  EXPECT_EQ(kelo.terminate(), 0);
  const auto listens = stored_listens(kelo.dir());
  ASSERT_EQ(listens.size(), 1u);
  const auto skipped = nlohmann::json::parse(listens[0]);
  EXPECT_EQ(skipped["reason"], "skip");
  EXPECT_THAT(skipped["key"].get<std::string>(), StartsWith("yt-"));
  EXPECT_THAT(skipped["source"].get<std::string>(), ::testing::AnyOf("taste", "explore", "wildcard")) << listens[0];
}

TEST(LibraryRuns, ARunStartsPastAFifoAndLeavesTheFileALinkPointsAt) {
  TempDir data, user;
  // The population's file as a FIFO no one writes; the embeddings' file a
  // link to a file of the user's, whose bytes are no records.
  ASSERT_EQ(::mkfifo((data.path() / "mechanisms.json").c_str(), 0600), 0);
  const fs::path mine = user.path() / "thesis.txt";
  std::ofstream(mine) << "years of work";
  fs::create_symlink(mine, data.path() / "embeddings.bin");
  Kelo kelo({.data_dir = data.path()});
  keep_offline(kelo, {"one", "two", "three"}, 30);

  auto started = kelo.call("play_library_run", R"({"keys":[]})");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_THAT(started.body, StartsWith(R"({"message":"now playing \"Song )"));
  EXPECT_EQ(read_file(mine), "years of work");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data.path()))
    if (entry.path().filename().string().starts_with("embeddings.bin.bad-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_symlink(aside[0]), mine);
  EXPECT_EQ(kelo.terminate(), 0);
  EXPECT_EQ(read_file(mine), "years of work");
}

// ---- vibes ----

// A kelo of its own with the embedding models beside its program, where an
// installation keeps them: both executables linked (or copied) into a folder
// that holds models/clap with the tiny test graphs.
class KeloWithModels {
 public:
  KeloWithModels() {
    const fs::path built = kelo_path().parent_path();
    for (const char* name : {"kelo", "kelo-app"}) {
      std::error_code ec;
      fs::create_hard_link(built / name, folder_.path() / name, ec);
      if (ec) fs::copy_file(built / name, folder_.path() / name);
    }
    const fs::path models = folder_.path() / "models" / "clap";
    fs::create_directories(models);
    for (const char* name : {"audio_model_quantized.onnx", "text_model_quantized.onnx"})
      fs::copy_file(fs::path(CORVASH_CLAP_FIXTURES) / "models" / name, models / name);
    fs::copy_file(fs::path(CORVASH_CLAP_TEST_DATA) / "tokenizer.json", models / "tokenizer.json");
  }
  KeloOptions options(std::optional<fs::path> data_dir = std::nullopt) const {
    return {.data_dir = std::move(data_dir),
            .env = {{"ORT_DYLIB_PATH", CORVASH_ONNXRUNTIME_LIBRARY}},
            .program = folder_.path() / "kelo"};
  }

 private:
  TempDir folder_;
};

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

std::optional<nlohmann::json> stored_vibe(const fs::path& data, const std::string& key) {
  const auto doc = nlohmann::json::parse(read_file(data / "vibes.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains(key)) return std::nullopt;
  return doc[key];
}

TEST(Vibes, AVibeLostToAKillIsStoredAtTheNextPlayAndTheThirdPlayAnalysesNothing) {
  constexpr std::uintmax_t kRecord = 2 + 4 + 512 * 4;  // the record of a four-byte key
  KeloWithModels install;
  Kelo first(install.options());
  keep_offline(first, {"a", "b"}, 3);
  const fs::path embeddings = first.dir() / "embeddings.bin";

  // Both are analysed one after the other: the first vibe is written at
  // once, the second waits for the next batched write, which the kill
  // forestalls while the embedding is already on disk.
  ASSERT_EQ(first.call("play_offline_list", R"({"keys":["yt-a","yt-b"]})").status, 200);
  ASSERT_TRUE(wait_until([&] { return size_of(embeddings) == 2 * kRecord; })) << size_of(embeddings);
  ::kill(first.pid(), SIGKILL);
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  // The killed one's ipc.json names a dead port; the harness waits for the new one.
  fs::remove(first.dir() / "ipc.json");

  Kelo second(install.options(first.dir()));
  auto replay = second.call("play_offline", R"({"key":"yt-b"})");
  ASSERT_EQ(replay.status, 200) << replay.body;
  ASSERT_TRUE(wait_until([&] { return stored_vibe(first.dir(), "yt-b").has_value(); })) << read_file(first.dir() / "vibes.json");
  EXPECT_EQ(size_of(embeddings), 2 * kRecord);  // the first embedding stands

  // The third play takes the stored vibe instead of analysing again.
  auto third = second.call("play_offline", R"({"key":"yt-b"})");
  ASSERT_EQ(third.status, 200) << third.body;
  const auto stored = *stored_vibe(first.dir(), "yt-b");
  EXPECT_EQ(nlohmann::json::parse(third.body)["context"]["current_track"]["vibe"],
            (nlohmann::json{{"energy", stored[0]}, {"darkness", stored[1]}, {"vocal_probability", stored[2]}}))
      << third.body;
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_EQ(size_of(embeddings), 2 * kRecord);
  EXPECT_EQ(stored_vibe(first.dir(), "yt-b"), stored);
}

}  // namespace
}  // namespace e2e
