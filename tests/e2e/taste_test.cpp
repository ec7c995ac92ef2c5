// The taste mechanisms as a start meets them: a real start writes the
// population to mechanisms.json and logs its judges, once per start; with
// enough listens in the log the members are judged and one offspring is
// tried; a smoke run leaves the file alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>

#include "kelo_harness.hpp"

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

}  // namespace
}  // namespace e2e
