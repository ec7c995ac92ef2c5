// What the assistant remembers, as a user meets it without speaking: the
// memory of an earlier run is shown and forgotten on request, and a damaged
// memory file is read as empty and left alone until the next save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Checks the assistant's memory by planting conversation.json before the program starts, then
// calling the memory commands and comparing both the answers and the file's bytes. The two
// constants are the same empty memory in two shapes: the file holds a list of turns, the answer
// just their number. A healthy file, a damaged one and a full disk are tried in turn. The last
// test leaves memory aside and checks that malformed commands are refused without changing the
// state.
constexpr std::string_view kEmptyFile = R"({"turns":[],"facts":[],"preferences":[]})";
constexpr std::string_view kEmptySnapshot = R"({"facts":[],"preferences":[],"turns":0})";

TEST(VoiceMemory, AnEarlierRunIsShownAndForgottenOnRequest) {
  const std::string seeded =
      R"({"turns":[{"user":"Вельмора, меня зовут Анна","reply":"Приятно.","at":1760000000},)"
      R"({"user":"Вельмора, отвечай коротко","reply":"Ладно.","at":1760000100}],)"
      R"("facts":["зовут Анна"],"preferences":[{"key":"reply_length","text":"отвечай коротко"}]})";
  Kelo kelo({.files = {{"conversation.json", seeded}}});

  const auto shown = kelo.call("voice_memory_get");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, R"({"facts":["зовут Анна"],"preferences":["отвечай коротко"],"turns":2})");
  // Showing the memory must not rewrite the file, not even in an equivalent form.
  EXPECT_EQ(read_file(kelo.dir() / "conversation.json"), seeded);

  const auto cleared = kelo.call("voice_memory_clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, kEmptySnapshot);
  // Clearing writes an empty memory in place of the old one; it doesn't delete the file.
  EXPECT_EQ(read_file(kelo.dir() / "conversation.json"), kEmptyFile);
  EXPECT_EQ(kelo.call("voice_memory_get").body, kEmptySnapshot);
}

// The next save must not take what the start could not read: it is kept
// aside whole, under a name of its own.
TEST(VoiceMemory, ADamagedFileIsEmptyAndKeptAsideFromTheNextSave) {
  // The damage is the second "facts" key alone. A reader that lets the last key win would accept
  // this file and report one turn.
  const std::string damaged = R"({"turns":[{"user":"u","reply":"r","at":5}],"facts":["a"],"facts":[]})";
  Kelo kelo({.files = {{"conversation.json", damaged}}});
  auto kept_aside = [&] {
    std::vector<std::string> bytes;
    // Gathers contents rather than names, since the end of the name isn't fixed. ElementsAre then
    // demands exactly one such file, with the original bytes.
    for (const auto& entry : std::filesystem::directory_iterator(kelo.dir())) {
      if (entry.path().filename().string().starts_with("conversation.json.bad-")) bytes.push_back(read_file(entry.path()));
    }
    return bytes;
  };

  EXPECT_EQ(kelo.call("voice_memory_get").body, kEmptySnapshot);
  EXPECT_FALSE(std::filesystem::exists(kelo.dir() / "conversation.json"));
  EXPECT_THAT(kept_aside(), ::testing::ElementsAre(damaged));
  EXPECT_TRUE(kelo.wait_stderr("duplicate field `facts`"));

  EXPECT_EQ(kelo.call("voice_memory_clear").body, kEmptySnapshot);
  EXPECT_EQ(read_file(kelo.dir() / "conversation.json"), kEmptyFile);
  // The save made a new conversation.json and left the copy as it was, without adding a second
  // one.
  EXPECT_THAT(kept_aside(), ::testing::ElementsAre(damaged));
}

TEST(VoiceMemory, OnAFullDiskClearingAnswersTheErrorAndForgetsNothing) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string seeded =
      R"({"turns":[{"user":"Вельмора, меня зовут Анна","reply":"Приятно.","at":1760000000}],)"
      R"("facts":["зовут Анна"],"preferences":[]})";
  const std::string shown = R"({"facts":["зовут Анна"],"preferences":[],"turns":1})";
  Kelo kelo({.data_dir = disk.path(), .files = {{"conversation.json", seeded}}});
  kelo.wait_engine();
  // Filled after the engine is up, so the start has room and the clearing is what meets the full
  // disk.
  disk.fill();

  const auto refused = kelo.call("voice_memory_clear");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("No space left on device (os error 28)"));
  // Both the memory in use and the file must be as before: emptying the first ahead of a failed
  // save would show here.
  EXPECT_EQ(kelo.call("voice_memory_get").body, shown);
  EXPECT_EQ(read_file(disk.path() / "conversation.json"), seeded);

  disk.release();
  // The same command succeeds once there is room, so the refusal left nothing stuck.
  EXPECT_EQ(kelo.call("voice_memory_clear").body, kEmptySnapshot);
  EXPECT_EQ(read_file(disk.path() / "conversation.json"), kEmptyFile);
}

TEST(RunCommand, AMalformedCommandIsRefusedWithTheReadersTextAndChangesNothing) {
  Kelo kelo;
  const std::string before = kelo.call("get_state").body;
  // Near misses: an action in lower case, a whole number written as 1500.0, a count of 4294967296,
  // which is one more than 32 unsigned bits hold, a null where a value is due, and no action at
  // all.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"command":{"action":"pause"}})", "unknown variant `pause`"},
      {R"({"command":{"action":"SEEK","position_ms":1500.0}})", "invalid type: floating point `1500.0`"},
      {R"({"command":{"action":"QUEUE_ADD","count":4294967296}})", "invalid value: integer `4294967296`"},
      {R"({"command":{"action":"CHANGE_VIBE","filters":null}})", "invalid type: null"},
      {R"({"command":{"volume":0.5}})", "missing field `action`"},
  };
  for (const auto& [args, text] : cases) {
    const auto reply = kelo.call("run_command", args);
    EXPECT_EQ(reply.status, 400) << args;
    EXPECT_THAT(reply.body, HasSubstr(text)) << args;
  }
  EXPECT_EQ(kelo.call("get_state").body, before);
}

}  // namespace
}  // namespace e2e
