// Pet packs as the front end gets them: which packs are listed, their
// records and data URLs, their order, and the folder command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/base64.hpp"
#include "desktop/desk/pets.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A shell whose environment holds only the smoke folder, when given.
platform::shell::ShellConfig config_with_smoke_dir(std::optional<std::string> dir) {
  platform::shell::ShellConfig config;
  config.env = [dir = std::move(dir)](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  return config;
}

class Pets : public ::testing::Test {
 protected:
  base::testing::TempDir data_;
  platform::shell::Shell shell_{config_with_smoke_dir(data_.path().string())};
  platform::shell::AppHandle app_ = shell_.handle();
  fs::path pets_ = data_.path() / "pets";

  // A pack folder with its pet.json and, when named, a sheet.
  void pack(const std::string& folder, std::string_view manifest, const std::string& sheet = "",
            std::string_view bytes = "sheet") {
    write(pets_ / folder / "pet.json", manifest);
    if (!sheet.empty()) write(pets_ / folder / sheet, bytes);
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& pet : pets_list(app_)) ids.push_back(pet.id);
    return ids;
  }
};

TEST_F(Pets, ListsTheSoundPacksAndLeavesOutEveryBrokenOne) {
  const std::string limit(kMaxSheetBytes, 'x');
  pack("at-limit", R"({"spritesheetPath":"s.png"})", "s.png", limit);
  pack("over-limit", R"({"spritesheetPath":"s.png"})", "s.png", limit + "x");
  // Names that reach outside the pack folder, each with a file where it points.
  write(pets_ / "x.png", "outside");
  pack("parent", R"({"spritesheetPath":"../x.png"})");
  pack("slash", R"({"spritesheetPath":"sub/s.png"})", "sub/s.png");
  pack("backslash", R"({"spritesheetPath":"sub\\s.png"})", "sub\\s.png");
  pack("two-dots", R"({"spritesheetPath":"s..png"})", "s..png");
  pack("nul", R"({"spritesheetPath":"s.png\u0000.gif"})", "s.png");
  // Broken in other ways.
  write(pets_ / "no-manifest" / "s.png", "sheet");
  pack("array", R"([{"spritesheetPath":"s.png"}])", "s.png");
  pack("not-json", R"({"spritesheetPath":"s.png",})", "s.png");
  pack("no-path", R"({"id":"no-path"})", "s.png");
  pack("path-not-text", R"({"spritesheetPath":7})", "7");
  pack("sheet-missing", R"({"spritesheetPath":"s.png"})");
  pack("sheet-is-folder", R"({"spritesheetPath":"s.png"})");
  fs::create_directories(pets_ / "sheet-is-folder" / "s.png");
  write(pets_ / "plain-file", R"({"spritesheetPath":"s.png"})");
  // Manifests that would hold the listing for ever or grow without end.
  pack("fifo", "", "s.png");
  fs::remove(pets_ / "fifo" / "pet.json");
  ASSERT_EQ(::mkfifo((pets_ / "fifo" / "pet.json").c_str(), 0600), 0);
  pack("zero", "", "s.png");
  fs::remove(pets_ / "zero" / "pet.json");
  fs::create_symlink("/dev/zero", pets_ / "zero" / "pet.json");
  pack("huge", R"({"spritesheetPath":"s.png","description":")" + std::string(kMaxPetManifestBytes, 'x') + "\"}",
       "s.png");

  const auto pets = pets_list(app_);
  ASSERT_EQ(pets.size(), 1u);
  EXPECT_EQ(pets[0].id, "at-limit");
  EXPECT_EQ(pets[0].sheet, "data:image/png;base64," + base::base64_encode(limit));
}

TEST_F(Pets, SheetMediaTypeComesFromTheExtensionWithoutRegardToAsciiCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c : {Case{"a.png", "image/png"}, Case{"a.PNG", "image/png"}, Case{"a.jpg", "image/jpeg"},
                        Case{"a.JPEG", "image/jpeg"}, Case{"a.Gif", "image/gif"}, Case{"a.webp", "image/webp"},
                        Case{"a.bmp", "image/webp"}, Case{"png", "image/png"}, Case{"a.", "image/webp"},
                        Case{"sheet", "image/webp"}, Case{"a.png.jpg", "image/jpeg"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sheet_media_type(c.name), c.type);
  }
  // The bytes go into the URL as they are, whatever the type says.
  const std::string bytes("\x00\xff\x10GIF89a", 9);
  pack("cat", R"({"spritesheetPath":"Cat.JPEG"})", "Cat.JPEG", bytes);
  const auto pet = load_pet_pack(pets_ / "cat");
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->sheet, "data:image/jpeg;base64,AP8QR0lGODlh");
}

TEST_F(Pets, RecordFallsBackToTheFolderNameAndCopiesTheLayoutWithNulls) {
  pack("fox", R"({"spritesheetPath":"fox.png","cols":4,"kind":"animal"})", "fox.png", "ab");
  auto fox = load_pet_pack(pets_ / "fox");
  ASSERT_TRUE(fox);
  EXPECT_EQ(base::json::to_string(*fox),
            R"({"id":"fox","displayName":"fox","description":"","sheet":"data:image/png;base64,YWI=",)"
            R"("config":{"clips":null,"cols":4,"pixelArt":null,"rows":null}})");

  // Texts of another type count as absent; displayName follows the chosen id;
  // the layout values are copied however they look.
  pack("seven", R"({"id":7,"displayName":null,"description":["x"],"spritesheetPath":"s.gif",)"
                R"("rows":"two","pixelArt":true,"clips":{"idle":[0,1],"run":{"fps":12.5}}})",
       "s.gif");
  auto seven = load_pet_pack(pets_ / "seven");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->id, "seven");
  EXPECT_EQ(seven->display_name, "seven");
  EXPECT_EQ(seven->description, "");
  EXPECT_EQ(base::json::to_string(seven->config),
            R"({"clips":{"idle":[0,1],"run":{"fps":12.5}},"cols":null,"pixelArt":true,"rows":"two"})");

  pack("owl", R"({"id":"owl-1","description":"hoots","spritesheetPath":"s.gif"})", "s.gif");
  auto owl = load_pet_pack(pets_ / "owl");
  ASSERT_TRUE(owl);
  EXPECT_EQ(owl->display_name, "owl-1");
  EXPECT_EQ(owl->description, "hoots");
}

TEST_F(Pets, FolderNameWithInvalidUtf8BecomesAReadableId) {
  pack("bad\xff", R"({"spritesheetPath":"s.png"})", "s.png");
  EXPECT_THAT(listed_ids(), ElementsAre("bad\xEF\xBF\xBD"));
}

TEST_F(Pets, OrderIsByLowerCasedDisplayNameAndStableForEqualNames) {
  pack("b", R"({"id":"b","displayName":"beta","spritesheetPath":"s.png"})", "s.png");
  pack("A1", R"({"id":"A1","displayName":"Alpha","spritesheetPath":"s.png"})", "s.png");
  pack("a2", R"({"id":"a2","displayName":"alpha","spritesheetPath":"s.png"})", "s.png");
  // Full Unicode lower-casing: "Émile" sorts as "émile", after "élan".
  pack("e1", R"({"id":"e1","displayName":"Émile","spritesheetPath":"s.png"})", "s.png");
  pack("e2", R"({"id":"e2","displayName":"élan","spritesheetPath":"s.png"})", "s.png");

  // Equal names keep the order in which the folder lists them.
  std::vector<std::string> alphas;
  for (const auto& entry : fs::directory_iterator(pets_)) {
    const auto name = entry.path().filename().string();
    if (name == "A1" || name == "a2") alphas.push_back(name);
  }
  ASSERT_EQ(alphas.size(), 2u);
  EXPECT_THAT(listed_ids(), ElementsAre(alphas[0], alphas[1], "b", "e2", "e1"));
}

TEST_F(Pets, MissingFolderListsNothingAndIsCreated) {
  EXPECT_THAT(pets_list(app_), IsEmpty());
  EXPECT_TRUE(fs::is_directory(pets_));
  EXPECT_THAT(pets_list(app_), IsEmpty());
}

TEST_F(Pets, OpenFolderRevealsThePetsFolderAndCreatesIt) {
  std::vector<std::vector<std::string>> launched;
  auto launch = [&](const std::vector<std::string>& argv, bool) -> base::Result<int> {
    launched.push_back(argv);
    return 1;  // no file manager answers: the opener falls back to the folder
  };
  EXPECT_TRUE(pets_open_folder(app_, launch));
  EXPECT_TRUE(fs::is_directory(pets_));
  // With a session bus the file manager is asked to show the pets folder
  // selected; then (here, as none answers) the folder holding it opens.
  ASSERT_THAT(launched.size(), ::testing::AnyOf(1u, 2u));
  if (launched.size() == 2) {
    EXPECT_THAT(launched[0], ::testing::Contains("['file://" + fs::canonical(pets_).string() + "']"));
  }
  EXPECT_EQ(launched.back(), (std::vector<std::string>{"xdg-open", fs::canonical(data_.path()).string()}));
}

TEST(PetsWithoutDataDir, ListIsEmptyAndOpenFolderFailsWithTheResolverText) {
  platform::shell::Shell shell{config_with_smoke_dir(std::nullopt)};
  const auto app = shell.handle();
  EXPECT_THAT(pets_list(app), IsEmpty());
  const auto opened = pets_open_folder(app, [](const std::vector<std::string>&, bool) -> base::Result<int> {
    ADD_FAILURE() << "nothing to reveal";
    return 0;
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), app.data_dir().error());
}

}  // namespace
}  // namespace desktop
