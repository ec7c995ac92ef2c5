// The voice and microphone commands as the front end uses them, and
// voice_settings.json across restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelo_harness.hpp"

namespace {

using e2e::Kelo;

// Calls the voice and microphone commands and compares their answers with the exact text of
// voice_settings.json, which this helper reads from the program's data folder. The tests cover
// setters that save, setters refused by a full disk, files read at start, whether sound or broken,
// and arguments that are rejected. A setter's success is the answer null together with the new
// file; a refusal has to leave both the file and the values in use alone. The last test checks
// instead that push-to-talk is answered while another command hangs.
std::string settings_file(Kelo& kelo) { return e2e::read_file(kelo.dir() / "voice_settings.json"); }

TEST(VoiceSettings, EachSetterSavesTheFourValuesExactly) {
  Kelo kelo;
  struct Step {
    const char* command;
    const char* args;
    const char* file;
  };
  // The steps build on each other: each expected file also holds the values set before it, so they
  // can't be reordered alone. The spaces around the device name are kept, not trimmed.
  const Step steps[] = {
      {"mic_set_enabled", R"({"enabled":false})",
       R"({"unprompted_remarks":false,"mic_enabled":false,"push_to_talk":false,"input_device":""})"},
      {"mic_set_push_to_talk", R"({"on":true})",
       R"({"unprompted_remarks":false,"mic_enabled":false,"push_to_talk":true,"input_device":""})"},
      {"voice_settings_set_unprompted", R"({"enabled":true})",
       R"({"unprompted_remarks":true,"mic_enabled":false,"push_to_talk":true,"input_device":""})"},
      {"mic_set_device", R"({"name":" USB Микрофон "})",
       R"({"unprompted_remarks":true,"mic_enabled":false,"push_to_talk":true,"input_device":" USB Микрофон "})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    auto reply = kelo.call(step.command, step.args);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(settings_file(kelo), step.file);
  }
  // This getter answers the unprompted remarks alone, as a bare boolean; the other three values
  // come from mic_settings_get, where mic_enabled is called enabled.
  EXPECT_EQ(kelo.call("voice_settings_get").body, "true");
  auto mic = kelo.call("mic_settings_get");
  EXPECT_EQ(mic.status, 200);
  // The dummy driver's one capture device.
  EXPECT_EQ(mic.body,
            R"({"enabled":false,"push_to_talk":true,"input_device":" USB Микрофон ","devices":["System audio capture device"]})");
}

TEST(VoiceSettings, OnAFullDiskARefusedSettingTakesNoEffect) {
  e2e::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string saved =
      R"({"unprompted_remarks":false,"mic_enabled":true,"push_to_talk":false,"input_device":"Headset"})";
  Kelo kelo({.data_dir = disk.path(), .files = {{"voice_settings.json", saved}}});
  const std::string before = kelo.call("mic_settings_get").body;
  kelo.wait_engine();
  disk.fill();

  // Each setter asks for something other than the saved value, so a change that slipped through
  // would be seen.
  const std::pair<const char*, const char*> setters[] = {
      {"mic_set_enabled", R"({"enabled":false})"},
      {"mic_set_push_to_talk", R"({"on":true})"},
      {"voice_settings_set_unprompted", R"({"enabled":true})"},
      {"mic_set_device", R"({"name":"USB Микрофон"})"},
  };
  for (const auto& [command, args] : setters) {
    SCOPED_TRACE(command);
    const auto refused = kelo.call(command, args);
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, ::testing::HasSubstr("No space left on device (os error 28)"));
  }
  EXPECT_EQ(kelo.call("mic_settings_get").body, before);
  EXPECT_EQ(kelo.call("voice_settings_get").body, "false");
  EXPECT_EQ(settings_file(kelo), saved);

  disk.release();
  EXPECT_EQ(kelo.call("mic_set_enabled", R"({"enabled":false})").body, "null");
  // Only mic_enabled differs from the saved text. Had a refused setter left its value behind in
  // the program, this save would have carried it into the file.
  EXPECT_EQ(settings_file(kelo),
            R"({"unprompted_remarks":false,"mic_enabled":false,"push_to_talk":false,"input_device":"Headset"})");
}

TEST(VoiceSettings, KeptAcrossRestartsAndDefaultsForABrokenFile) {
  const std::string saved =
      R"({"unprompted_remarks":true,"mic_enabled":false,"push_to_talk":true,"input_device":"Headset"})";
  {
    Kelo kelo({.files = {{"voice_settings.json", saved}}});
    EXPECT_EQ(kelo.call("voice_settings_get").body, "true");
    EXPECT_EQ(kelo.call("mic_settings_get").body,
              R"({"enabled":false,"push_to_talk":true,"input_device":"Headset","devices":["System audio capture device"]})");
    EXPECT_EQ(settings_file(kelo), saved);  // never written at start
  }
  // In order: a repeated key, a null where text is due, text after the object, and an array in
  // place of an object. A broken file is dropped as a whole: the first three say mic_enabled is
  // false, yet the default true is expected below.
  const char* broken[] = {
      R"({"mic_enabled":false,"mic_enabled":false})",
      R"({"mic_enabled":false,"input_device":null})",
      R"({"mic_enabled":false} trailing)",
      R"([true,false,true,"Headset"])",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    Kelo kelo({.files = {{"voice_settings.json", text}}});
    EXPECT_EQ(kelo.call("voice_settings_get").body, "false");
    EXPECT_EQ(kelo.call("mic_settings_get").body,
              R"({"enabled":true,"push_to_talk":false,"input_device":"","devices":["System audio capture device"]})");
    // Kept aside whole, out of the way of the next setting saved.
    EXPECT_FALSE(std::filesystem::exists(kelo.dir() / "voice_settings.json"));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(kelo.dir())) {
      if (entry.path().filename().string().starts_with("voice_settings.json.bad-")) {
        aside.push_back(e2e::read_file(entry.path()));
      }
    }
    // Exactly one copy, holding the same bytes as the broken file.
    EXPECT_THAT(aside, ::testing::ElementsAre(text));
  }
}

TEST(VoiceSettings, GettersAndTheirArguments) {
  Kelo kelo;
  // The answer is a JSON string, so the quotes are part of the body.
  EXPECT_EQ(kelo.call("get_voice_status").body, R"("idle")");
  EXPECT_EQ(kelo.call("test_voice_feedback").body, R"("voice feedback queued")");
  EXPECT_EQ(kelo.call("mic_talk", R"({"held":true})").body, "null");
  EXPECT_EQ(kelo.call("mic_talk", R"({"held":false})").body, "null");
  EXPECT_EQ(kelo.call("set_ui_language", R"({"code":"en-GB"})").body, "null");
  auto latencies = kelo.call("voice_latency_recent");
  EXPECT_EQ(latencies.status, 200);
  EXPECT_EQ(latencies.body, "[]");  // nothing said yet
  // No setting command ran, so no file was written.
  EXPECT_FALSE(std::filesystem::exists(kelo.dir() / "voice_settings.json"));

  auto mistyped = kelo.call("mic_set_enabled", R"({"enabled":"yes"})");
  EXPECT_EQ(mistyped.status, 400);
  EXPECT_NE(mistyped.body.find("invalid args `enabled` for command `mic_set_enabled`"), std::string::npos)
      << mistyped.body;
  // A name far longer than any device's is refused whole, and nothing is saved.
  auto long_name = kelo.call("mic_set_device", R"({"name":")" + std::string(1 << 20, 'x') + R"("})");
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(long_name.body, R"("имя устройства длиннее 512 байт")");
  EXPECT_FALSE(std::filesystem::exists(kelo.dir() / "voice_settings.json"));
  // The device is still the empty default, so the name wasn't cut to fit either.
  EXPECT_THAT(kelo.call("mic_settings_get").body, ::testing::HasSubstr(R"("input_device":"")"));
  auto missing = kelo.call("mic_set_device", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("invalid args `name` for command `mic_set_device`"), std::string::npos) << missing.body;
}

// Whether `pid` is still a live process (not gone, not a zombie).
bool alive(const std::string& pid) {
  // The program's name stands in parentheses and may itself hold a ')', so the last one is sought;
  // the state letter is two places on. In "4242 (sleep) S 1" the ')' is at 11 and the S at 13.
  // Empty text has no ')' and counts as not alive.
  const std::string stat = e2e::read_file("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The voice pack's check gives a hanging program seconds before it kills it;
// a push-to-talk press or release meanwhile is answered at once.
TEST(VoiceSettings, PushToTalkIsAnsweredWhileAVoicePackCheckHangs) {
  e2e::TempDir bin;
  const auto started = bin.path() / "nvidia-smi.pid";
  // The id is written to a .part file and then renamed, so the file the test waits for is complete
  // once it exists. exec lets sleep take over the shell's process, so the recorded id is that of
  // the program that hangs.
  std::ofstream(bin.path() / "nvidia-smi") << "#!/bin/sh\necho $$ > '" << started.string() << ".part'\nmv '"
                                         << started.string() << ".part' '" << started.string()
                                         << "'\nexec sleep 60\n";
  std::filesystem::permissions(bin.path() / "nvidia-smi", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The test's folder comes first, so its nvidia-smi is found before a real one; the rest of PATH
  // stays because the script needs mv and sleep.
  Kelo kelo({.env = {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}}});

  // The call doesn't return while the check hangs, so it gets a thread of its own.
  std::thread check([&] { EXPECT_EQ(kelo.call("voice_pack_status").status, 200); });
  const bool checking = e2e::eventually([&] { return std::filesystem::exists(started); });
  // A plain if, not an ASSERT: returning here would destroy a thread not yet joined, which ends
  // the whole test program.
  if (checking) {
    // Going through a number drops the line break that echo added.
    const std::string hanging = std::to_string(std::stoi(e2e::read_file(started)));
    for (const char* held : {R"({"held":true})", R"({"held":false})"}) {
      EXPECT_EQ(kelo.call("mic_talk", held).body, "null") << held;
    }
    // Had the answers waited for the check, the program would have been killed by now; finding it
    // alive shows they came during the hang.
    EXPECT_TRUE(alive(hanging)) << "the presses waited for the check to give up on nvidia-smi";
  }
  // Joined before the program is told to end, because the thread is still waiting for its answer.
  check.join();
  EXPECT_TRUE(checking);
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
