#pragma once
// The assistant's memory of the conversation, kept across restarts in
// conversation.json: the last chat exchanges, short facts about the listener
// picked out of her own words ("меня зовут Анна"), and standing wishes
// ("отвечай коротко"). Beside it, the listening notes that taste learning
// writes for the assistant's prompts; they are never stored.
//
// One process-wide store and one notes cell, each behind its own lock, held
// only for one short operation. An unreadable file is an empty memory. A
// change is kept only once the file holds it: a failed write is the
// operation's error and leaves the memory what the file holds.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace voice_core {

struct Turn {
  std::string user;   // as heard, the assistant's name included
  std::string reply;  // as spoken
  std::uint64_t at = 0;  // unix seconds
  friend bool operator==(const Turn&, const Turn&) = default;
};

struct Preference {
  std::string key;   // "music_offers", "reply_length", "address" or "note:<matter>"
  std::string text;  // the listener's own words that set it
  friend bool operator==(const Preference&, const Preference&) = default;
};

// Oldest first. At most 40 turns, 12 facts and 24 preferences after a
// recording; a file may hold more, which the next recording trims.
struct Memory {
  std::vector<Turn> turns;
  std::vector<std::string> facts;
  std::vector<Preference> preferences;
};

struct MemorySnapshot {
  std::vector<std::string> facts;
  std::vector<std::string> preferences;  // their texts; keys are not shown
  std::uint64_t turns = 0;
};

// Replaces the store with the memory in `path` (empty when the file is
// missing or malformed) and saves there from now on.
void load_memory(const std::filesystem::path& path);

// Records one chat exchange (both texts trimmed; nothing when either is
// empty), with any fact or wish the listener stated, and saves.
base::Result<void> record_exchange(std::string_view user, std::string_view reply,
                                   const base::Clock& clock = base::system_clock());

// The newest four turns of the last six hours, oldest first.
std::vector<Turn> recent_turns(const base::Clock& clock = base::system_clock());

// Facts, then the preference texts, joined by "; ".
std::string collect_memory_notes();

MemorySnapshot snapshot_memory();

// Forgets everything and saves the empty memory.
base::Result<void> clear_memory();

void set_listening_notes(std::string text);
std::string get_listening_notes();

}  // namespace voice_core

template <>
struct base::json::Record<voice_core::Turn> {
  using T = voice_core::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = std::tuple{field("user", &T::user), field("reply", &T::reply), field("at", &T::at)};
};

template <>
struct base::json::Record<voice_core::Preference> {
  using T = voice_core::Preference;
  static constexpr std::string_view name = "Preference";
  static constexpr auto fields = std::tuple{field("key", &T::key), field("text", &T::text)};
};

template <>
struct base::json::Record<voice_core::Memory> {
  using T = voice_core::Memory;
  static constexpr std::string_view name = "Memory";
  static constexpr auto fields = std::tuple{field("turns", &T::turns), field("facts", &T::facts),
                                            field("preferences", &T::preferences).or_default()};
};

template <>
struct base::json::Record<voice_core::MemorySnapshot> {
  using T = voice_core::MemorySnapshot;
  static constexpr std::string_view name = "MemorySnapshot";
  static constexpr auto fields =
      std::tuple{field("facts", &T::facts), field("preferences", &T::preferences), field("turns", &T::turns)};
};
