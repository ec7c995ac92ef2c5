// Where a designed-voice installation is found, on trees built per case.
#include <gtest/gtest.h>

#include <functional>

#include "desktop/voice/designed_voice.hpp"
#include "temp_dir.hpp"
#include "voice/voice_fakes.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;

// Checks which files make up a designed-voice installation and which layout is taken when several
// are present. A case fills a Tree with files, locate_designed_voice searches it, and the result
// is compared with the paths put together by from_pack or from_workspace, or with nothing. The
// pack and the workspace each hold a python and two models; the scripts are written separately,
// because a pack may use those of the root or of the resource folder.
constexpr const char* kDesign = "Qwen3-TTS-12Hz-1.7B-VoiceDesign";
constexpr const char* kBase = "Qwen3-TTS-12Hz-1.7B-Base";

// Members are initialised in the order they are declared: tmp must stay ahead of the folders made
// from it, and those ahead of places. The folders are only names until pack, workspace or scripts
// writes into them.
struct Tree {
  base::testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path resource = tmp / "resource";
  fs::path root = tmp / "root";
  VoicePlaces places{.data_dir = data, .resource_dir = resource};

  // Writes no scripts, so a pack is complete only after scripts has been called too.
  void pack() {
    write_text(data / "voice-pack/venv/bin/python");
    write_text(data / "voice-pack/models" / kDesign / "config.json");
    write_text(data / "voice-pack/models" / kBase / "config.json");
  }
  void workspace() {
    write_text(root / "tools/qwen-tts/venv/bin/python");
    write_text(root / "models/qwen-tts" / kDesign / "config.json");
    write_text(root / "models/qwen-tts" / kBase / "config.json");
  }
  void scripts(const fs::path& base) {
    write_text(base / "scripts/qwen-tts/server.py");
    write_text(base / "scripts/qwen-tts/persona.txt");
  }
  // The five paths are given by position: python, server script, persona, design model, base
  // model. Two swapped paths would still compile.
  DesignedVoiceInstall from_pack(const fs::path& scripts_base) const {
    return {data / "voice-pack/venv/bin/python", scripts_base / "scripts/qwen-tts/server.py",
            scripts_base / "scripts/qwen-tts/persona.txt", data / "voice-pack/models" / kDesign,
            data / "voice-pack/models" / kBase};
  }
  DesignedVoiceInstall from_workspace() const {
    return {root / "tools/qwen-tts/venv/bin/python", root / "scripts/qwen-tts/server.py",
            root / "scripts/qwen-tts/persona.txt", root / "models/qwen-tts" / kDesign, root / "models/qwen-tts" / kBase};
  }
};

TEST(LocateDesignedVoice, LayoutsInOrderEveryFileRequired) {
  struct Case {
    const char* name;
    // build and expected take the Tree as an argument because its temporary paths are not known
    // while the table is written.
    std::function<void(Tree&)> build;
    // Empty leaves TAVILUNE_TTS unset.
    std::optional<std::string> tts;
    std::function<std::optional<DesignedVoiceInstall>(const Tree&)> expected;
  };
  auto none = [](const Tree&) { return std::optional<DesignedVoiceInstall>(); };
  // Of the TAVILUNE_TTS values, "Piper" gives no designed voice even with both layouts in place. "
  // piper" with its leading blank and the path "/opt/piper" do not count as that word, so the pack
  // is still found.
  const Case cases[] = {
      {"both layouts: the pack wins", [](Tree& t) { t.pack(); t.workspace(); t.scripts(t.root); }, std::nullopt,
       [](const Tree& t) { return std::optional(t.from_pack(t.root)); }},
      {"TAVILUNE_TTS Piper", [](Tree& t) { t.pack(); t.workspace(); t.scripts(t.root); }, "Piper", none},
      {"TAVILUNE_TTS with a blank", [](Tree& t) { t.pack(); t.scripts(t.root); }, " piper",
       [](const Tree& t) { return std::optional(t.from_pack(t.root)); }},
      {"TAVILUNE_TTS a path", [](Tree& t) { t.pack(); t.scripts(t.root); }, "/opt/piper",
       [](const Tree& t) { return std::optional(t.from_pack(t.root)); }},
      {"pack without the base config: the workspace",
       [](Tree& t) {
         t.pack();
         // One missing file rules out the whole pack. The result then takes all its paths from the
         // workspace; the two layouts are not mixed.
         fs::remove(t.data / "voice-pack/models" / kBase / "config.json");
         t.workspace();
         t.scripts(t.root);
       },
       std::nullopt, [](const Tree& t) { return std::optional(t.from_workspace()); }},
      {"both incomplete",
       [](Tree& t) {
         t.pack();
         fs::remove(t.data / "voice-pack/models" / kDesign / "config.json");
         t.scripts(t.root);
       },
       std::nullopt, none},
      {"config.json a folder",
       [](Tree& t) {
         t.pack();
         fs::remove(t.data / "voice-pack/models" / kDesign / "config.json");
         // The path exists again but as a folder, so a check for mere existence would wrongly
         // accept it.
         fs::create_directories(t.data / "voice-pack/models" / kDesign / "config.json");
         t.scripts(t.root);
       },
       std::nullopt, none},
      {"python a folder",
       [](Tree& t) {
         t.pack();
         fs::remove(t.data / "voice-pack/venv/bin/python");
         fs::create_directories(t.data / "voice-pack/venv/bin/python");
         t.scripts(t.root);
       },
       std::nullopt, none},
      {"server.py only in the resource folder: persona.txt looked for there only",
       [](Tree& t) {
         t.pack();
         t.scripts(t.root);
         // The root still has both scripts, yet server.py in the resource folder settles where to
         // look. persona.txt is missing there, and the root's copy does not fill the gap.
         write_text(t.resource / "scripts/qwen-tts/server.py");
       },
       std::nullopt, none},
      {"both scripts in the resource folder",
       [](Tree& t) {
         t.pack();
         t.scripts(t.resource);
       },
       std::nullopt, [](const Tree& t) { return std::optional(t.from_pack(t.resource)); }},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so files of an earlier case cannot complete a later one.
    Tree tree;
    c.build(tree);
    std::map<std::string, std::string> env;
    if (c.tts) env["TAVILUNE_TTS"] = *c.tts;
    EXPECT_EQ(locate_designed_voice(tree.places, tree.root, env_of(env)), c.expected(tree)) << c.name;
  }
}

TEST(LocateDesignedVoice, WithoutADataFolderOnlyTheWorkspace) {
  Tree tree;
  tree.pack();
  tree.workspace();
  tree.scripts(tree.root);
  // The pack is on disk, but without a data folder nothing leads to it. The scripts folder falls
  // back to the root in the same way when there is no resource folder.
  VoicePlaces places{.data_dir = std::nullopt, .resource_dir = std::nullopt};
  EXPECT_EQ(locate_designed_voice(places, tree.root, env_of({})), tree.from_workspace());
  EXPECT_EQ(voice_pack_dir(places), std::nullopt);
  EXPECT_EQ(designed_voice_scripts_dir(places, tree.root), tree.root / "scripts/qwen-tts");
}

}  // namespace
}  // namespace desktop
