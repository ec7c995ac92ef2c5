#pragma once
// Desk pets: the packs the listener copies into the `pets` folder of the data
// directory, each handed to the front end with its sprite sheet already a
// data URL (the web view never reads the folder itself), and the command that
// opens that folder in the file manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/opener.hpp"

namespace desktop {

inline constexpr std::string_view kPetsFolder = "pets";
inline constexpr std::string_view kPetManifest = "pet.json";
// A larger sheet leaves its pack out: it bounds each data URL to about 16 MiB.
inline constexpr std::uint64_t kMaxSheetBytes = 0xC00000;
// A manifest is a few lines; a larger one (or no regular file) leaves its
// pack out.
inline constexpr std::uint64_t kMaxPetManifestBytes = 1024 * 1024;

// The front end's sprite layout, copied from pet.json as it stands (null when
// absent); keys in byte order.
struct PetConfig {
  base::json::Value clips;
  base::json::Value cols;
  base::json::Value pixel_art;
  base::json::Value rows;
  friend bool operator==(const PetConfig&, const PetConfig&) = default;
};

struct PetInfo {
  std::string id;
  std::string display_name;
  std::string description;
  std::string sheet;  // "data:<media type>;base64,<bytes>"
  PetConfig config;
  friend bool operator==(const PetInfo&, const PetInfo&) = default;
};

// The media type of a sheet, from the text after its name's last "." (the
// whole name when it holds none), ASCII case ignored; image/webp for anything
// unknown. The content is not inspected.
std::string_view sheet_media_type(std::string_view sheet_name);

// The pets folder, created with its missing parents; the resolver's or the
// file system's error text.
base::Result<std::filesystem::path> pets_dir(const platform::shell::AppHandle& app);

// One pack folder as the front end gets it; none when anything about it is
// broken (the pack is then left out without a message).
std::optional<PetInfo> load_pet_pack(const std::filesystem::path& folder);

// ---- commands ----

// `pets_list`: every pack that loads, by lower-cased display name (stable, so
// equal names keep the folder's order). A pets folder that cannot be made or
// listed gives none.
std::vector<PetInfo> pets_list(const platform::shell::AppHandle& app);

// `pets_open_folder`: shows the pets folder, selected, in the file manager.
base::Result<void> pets_open_folder(const platform::shell::AppHandle& app,
                                    const platform::shell::Launcher& launch = platform::shell::spawn_program);

}  // namespace desktop

template <>
struct base::json::Record<desktop::PetConfig> {
  using T = desktop::PetConfig;
  static constexpr std::string_view name = "PetConfig";
  static constexpr auto fields = std::tuple{
      field("clips", &T::clips),
      field("cols", &T::cols),
      field("pixelArt", &T::pixel_art),
      field("rows", &T::rows),
  };
};

template <>
struct base::json::Record<desktop::PetInfo> {
  using T = desktop::PetInfo;
  static constexpr std::string_view name = "PetInfo";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("displayName", &T::display_name),
      field("description", &T::description),
      field("sheet", &T::sheet),
      field("config", &T::config),
  };
};
