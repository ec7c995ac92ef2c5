#pragma once
// The vibe store: per track key, the vibe profile and the audio embedding an
// analysis found, kept in `vibes.json` and `embeddings.bin` in the data
// directory. Read once on first use; from then on the maps in memory are the
// truth and the files only receive what is stored.
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio_engine/track.hpp"
#include "base/clock.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "platform/shell/app.hpp"

namespace desktop {

// 512 unit-length floats, so that a dot product is a cosine similarity.
using Embedding = std::vector<float>;

inline constexpr std::string_view kVibesFile = "vibes.json";
inline constexpr std::string_view kEmbeddingsFile = "embeddings.bin";
inline constexpr std::size_t kStoredEmbeddingSize = 512;
// Files no run of the program grows to (vibes.json holds some 70 bytes a
// key, embeddings.bin some 2 KiB): larger ones are left as they are, unread.
inline constexpr std::uint64_t kMaxVibesBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxEmbeddingsBytes = 1024ull * 1024 * 1024;
// An import analyses tracks one after another; rewriting the whole file for
// each would cost the square of the library's size.
inline constexpr std::chrono::seconds kVibesWriteInterval{5};

class VibeStore {
 public:
  // Reads both files of `data_dir`, each only as a regular file of its own
  // (never through a link). A `vibes.json` that exists but cannot be read or
  // parsed is moved aside to "vibes.json.bad-<unix seconds>" before anything
  // replaces it, as is an `embeddings.bin` that is no regular file (a link,
  // a FIFO); an `embeddings.bin` with a damaged tail is cut back to its last
  // complete record, so that later records can be read.
  static std::unique_ptr<VibeStore> load(const std::filesystem::path& data_dir,
                                         const base::Clock& clock = base::system_clock());

  // Each read copies under the lock; a poisoned lock is read all the same.
  std::optional<audio_engine::VibeProfile> vibe(std::string_view key);
  // The vibe, when the key has both a vibe and an embedding.
  std::optional<audio_engine::VibeProfile> analysed_vibe(std::string_view key);
  std::optional<Embedding> embedding(std::string_view key);
  std::unordered_map<std::string, Embedding> embeddings();
  // How many keys have an embedding, without copying them.
  std::size_t embedding_count();

  // Records one analysis: the embedding (when it has exactly 512 values and
  // the key has none yet) appended to `embeddings.bin` and put in the map,
  // then the vibe put in the map; a key that already had both keeps them.
  // `vibes.json` is replaced whole from a copy taken outside the readers'
  // way, at most once per kVibesWriteInterval; what is newer waits for the
  // next store or for flush(). Write failures are ignored; the maps keep the
  // new values.
  void store_vibe_result(const std::string& key, const audio_engine::VibeProfile& vibe,
                         std::span<const float> embedding);
  // Writes `vibes.json` now if it lags the map (at quit).
  void flush();

  const std::filesystem::path& vibes_path() const { return vibes_path_; }
  const std::filesystem::path& embeddings_path() const { return embeddings_path_; }

  struct Maps {
    std::unordered_map<std::string, audio_engine::VibeProfile> vibes;
    std::unordered_map<std::string, Embedding> embeddings;
    // Bumped by every change of `vibes`; the file holds `written`.
    std::uint64_t version = 0;
    std::uint64_t written = 0;
    std::optional<std::chrono::steady_clock::time_point> last_write;
  };

 private:
  VibeStore(std::filesystem::path vibes, std::filesystem::path embeddings, Maps maps, const base::Clock& clock)
      : vibes_path_(std::move(vibes)), embeddings_path_(std::move(embeddings)), clock_(clock), maps_(std::move(maps)) {}

  // Copies the map under its lock and writes the copy outside it; writers
  // take turns so that an older copy never replaces a newer one.
  void write_vibes();

  std::filesystem::path vibes_path_;
  std::filesystem::path embeddings_path_;
  const base::Clock& clock_;
  std::mutex writing_;
  base::Mutex<Maps> maps_;
};

// The vibe map of `vibes.json`'s text, or why it is refused. Any deviation
// refuses the whole file; a repeated key keeps its later value. A number that
// is no finite f32 is refused too: it could not be written back.
base::Result<std::unordered_map<std::string, audio_engine::VibeProfile>> parse_vibes(std::string_view text);

// The records of `embeddings.bin`'s bytes up to the first incomplete or
// damaged one (a key that is not UTF-8); `complete` is set to the length of
// the records read, where the file is cut back.
std::unordered_map<std::string, Embedding> read_embedding_records(std::string_view bytes, std::size_t& complete);

// One record of `embeddings.bin`: the key's byte length (u16 little-endian),
// the key, then the first 512 values as little-endian f32. The caller passes
// a key of at most 65535 bytes and 512 values.
std::string encode_embedding_record(std::string_view key, std::span<const float> embedding);

// `vibes.json` as written: one compact object, each value [energy, darkness,
// vocal_probability] in the shortest form that reads back as the same f32.
std::string encode_vibes(const std::unordered_map<std::string, audio_engine::VibeProfile>& vibes);

using VibeStoreSlot = base::SetOnce<std::unique_ptr<VibeStore>>;
VibeStoreSlot& vibe_store_slot();

// The process-wide store, loaded on the first call that finds the data
// directory; null while it cannot be resolved (a later call tries again).
VibeStore* load_vibe_store(const platform::shell::AppHandle& app, VibeStoreSlot& slot = vibe_store_slot());

// A copy of every stored embedding; empty when there is no store.
std::unordered_map<std::string, Embedding> snapshot_embeddings(const platform::shell::AppHandle& app,
                                                               VibeStoreSlot& slot = vibe_store_slot());
// The number of keys such a snapshot would hold; 0 without a store.
std::size_t count_embeddings(const platform::shell::AppHandle& app, VibeStoreSlot& slot = vibe_store_slot());

}  // namespace desktop
