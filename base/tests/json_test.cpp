#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"

namespace {

struct Credit {
  std::string name;
  std::optional<std::string> page;
  std::uint32_t plays = 0;
};

enum class Mode { Off, Track };

struct Play {
  std::optional<std::string> query;
};
struct Pause {};
struct Seek {
  std::uint64_t position_ms = 0;
};
using Command = std::variant<Play, Pause, Seek>;

struct LocalFile {
  std::string path;
};
using Source = std::variant<LocalFile, Pause>;

}  // namespace

template <>
struct base::json::Record<Credit> {
  static constexpr std::string_view name = "Credit";
  static constexpr auto fields = std::tuple{field("name", &Credit::name), field("page", &Credit::page).skip_none(),
                                            field("plays", &Credit::plays).or_default()};
};
template <>
struct base::json::Enum<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array values = {named("OFF", Mode::Off), named("TRACK", Mode::Track)};
};
template <>
struct base::json::Record<Play> {
  static constexpr std::string_view name = "Play";
  static constexpr auto fields = std::tuple{field("query", &Play::query)};
};
template <>
struct base::json::Record<Seek> {
  static constexpr std::string_view name = "Seek";
  static constexpr auto fields = std::tuple{field("position_ms", &Seek::position_ms)};
};
template <>
struct base::json::Union<Command> {
  static constexpr std::string_view name = "Command";
  static constexpr std::string_view tag = "action";
  static constexpr auto variants = std::tuple{record<Play>("PLAY"), unit<Pause>("PAUSE"), record<Seek>("SEEK")};
};
template <>
struct base::json::Union<Source> {
  static constexpr std::string_view name = "Source";
  static constexpr auto variants = std::tuple{newtype<LocalFile>("LocalFile", &LocalFile::path), unit<Pause>("Unit")};
};

TEST(JsonApi, Compiles) {
  auto a = base::json::from_str<Credit>("{}");
  auto b = base::json::from_str<Mode>("\"OFF\"");
  auto c = base::json::from_str<Command>("{}");
  auto d = base::json::from_str<Source>("{}");
  auto e = base::json::from_str<std::vector<std::map<std::string, std::optional<float>>>>("[]");
  (void)base::json::to_string(Credit{});
  (void)base::json::to_string(Mode::Off);
  (void)base::json::to_string(Command{Seek{5}});
  (void)base::json::to_string(Source{LocalFile{"x"}});
  (void)base::json::to_value(*e);
  SUCCEED();
}
