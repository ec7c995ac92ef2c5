/*
 * Finds the pet packs under the app's data folder and turns each into a self-contained record
 * whose sprite sheet travels inside it as a data URL. The listing makes sure the folder exists,
 * loads its real subfolders one by one through the manifest reader, and sorts the results by
 * display name. A pack that cannot be read or parsed is dropped without an error, and the rest are
 * still listed.
 */
#include "desktop/desk/pets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

namespace desktop {

namespace fs = std::filesystem;
using base::json::Value;

// The lowercased text after the last dot decides, so "Cat.PNG" gives image/png. A name with no dot
// is compared whole, and whatever matches nothing is labelled webp.
std::string_view sheet_media_type(std::string_view sheet_name) {
  const auto dot = sheet_name.rfind('.');
  const auto extension =
      base::text::to_ascii_lowercase(dot == std::string_view::npos ? sheet_name : sheet_name.substr(dot + 1));
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  return "image/webp";
}

// Creates the folder on the way, so listing or opening it works on a first run.
base::Result<fs::path> pets_dir(const platform::shell::AppHandle& app) {
  auto data_dir = app.data_dir();
  if (!data_dir) return base::fail(data_dir.error());
  auto dir = *data_dir / kPetsFolder;
  if (auto made = base::create_dirs(dir); !made) return base::fail(made.error());
  return dir;
}

namespace {

// A name that stays inside the pack folder. A NUL would cut the name short at
// the file system and name a different file than the one written.
bool plain_file_name(std::string_view name) {
  // The length 3 is spelled out because a view made from the bare literal would end at its NUL and
  // leave that character unchecked. Two dots are looked for anywhere, so "a..png" is refused too.
  return name.find("..") == std::string_view::npos && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                          std::string_view::npos;
}

// Null covers both a missing key and a value that is not a string. The pointer reaches into the
// manifest and must not outlive it.
const std::string* text_field(const base::json::Object& manifest, std::string_view key) {
  const Value* value = manifest.find(key);
  return value ? value->as_string() : nullptr;
}

// A copy, because the parsed manifest dies when load_pet_pack returns. The type is not checked,
// and a missing key becomes a default Value.
Value copied_field(const base::json::Object& manifest, std::string_view key) {
  const Value* value = manifest.find(key);
  return value ? *value : Value();
}

}  // namespace

std::optional<PetInfo> load_pet_pack(const fs::path& folder) {
  // Bounded and never a FIFO: the listing runs on the synchronous lane.
  auto text = base::read_regular_file(folder / kPetManifest, kMaxPetManifestBytes);
  if (!text) return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& manifest = *parsed->as_object();

  const std::string* sheet_name = text_field(manifest, "spritesheetPath");
  // The sheet name is the one required field; the others have fallbacks.
  if (!sheet_name || !plain_file_name(*sheet_name)) return std::nullopt;
  auto bytes = base::read_regular_file(folder / *sheet_name, kMaxSheetBytes);
  if (!bytes) return std::nullopt;

  PetInfo pet;
  const std::string* id = text_field(manifest, "id");
  // A pack in folder "fox" with neither id nor displayName gets "fox" for both.
  pet.id = id ? *id : base::text::from_utf8_lossy(folder.filename().native());
  const std::string* display_name = text_field(manifest, "displayName");
  pet.display_name = display_name ? *display_name : pet.id;
  const std::string* description = text_field(manifest, "description");
  pet.description = description ? *description : std::string();
  pet.sheet = fmt::format("data:{};base64,{}", sheet_media_type(*sheet_name), base::base64_encode(*bytes));
  pet.config = PetConfig{
      .clips = copied_field(manifest, "clips"),
      .cols = copied_field(manifest, "cols"),
      .pixel_art = copied_field(manifest, "pixelArt"),
      .rows = copied_field(manifest, "rows"),
  };
  return pet;
}

std::vector<PetInfo> pets_list(const platform::shell::AppHandle& app) {
  std::vector<PetInfo> pets;
  auto dir = pets_dir(app);
  if (!dir) return pets;
  std::error_code ec;
  fs::directory_iterator entries(*dir, ec);
  if (ec) return pets;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own type: a link is passed over like a plain file.
    std::error_code type_error;
    if (it->symlink_status(type_error).type() != fs::file_type::directory) continue;
    if (auto pet = load_pet_pack(it->path())) pets.push_back(std::move(*pet));
  }
  std::vector<std::pair<std::string, PetInfo>> keyed;
  keyed.reserve(pets.size());
  // The key is computed once per pet rather than in every comparison, and it is ready before the
  // pet is moved from.
  for (auto& pet : pets) keyed.emplace_back(base::text::to_lowercase(pet.display_name), std::move(pet));
  // Names that differ only in case tie and keep the order the directory gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pets.clear();
  for (auto& [key, pet] : keyed) pets.push_back(std::move(pet));
  return pets;
}

base::Result<void> pets_open_folder(const platform::shell::AppHandle& app,
                                    const platform::shell::Launcher& launch) {
  auto dir = pets_dir(app);
  if (!dir) return base::fail(dir.error());
  // The path goes as it is: a lossy text form of a name with invalid UTF-8
  // would name another folder.
  return platform::shell::reveal_item_in_dir(*dir, launch);
}

}  // namespace desktop
