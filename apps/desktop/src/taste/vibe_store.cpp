/*
 * Keeps a vibe and an embedding per key in memory and mirrors them to two files that are handled
 * differently. Embeddings live in a binary file that gains one record per new key, while vibes are
 * rewritten whole as JSON, batched by an interval. Loading fills two maps guarded by one lock, and
 * input that cannot be used costs its own map only. store_vibe_result changes the maps and appends
 * under that lock, then write_vibes copies the vibes and writes them with the lock released.
 * Callers share one store through a slot that load_vibe_store fills on first use.
 */
#include "desktop/taste/vibe_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace desktop {

namespace fs = std::filesystem;
using audio_engine::VibeProfile;

namespace {

// Four bytes per stored float, so a whole record takes 2 + key length + kRecordBody bytes.
constexpr std::size_t kRecordBody = kStoredEmbeddingSize * 4;

// Lowest byte first whatever the machine's own order: the bits of 1.0f, 0x3F800000, are written as
// 00 00 80 3F.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reverses put_u32_le. Each byte is widened before its shift, since it would otherwise promote to
// a signed int and a top byte of 0x80 or more would reach the sign bit.
std::uint32_t get_u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Kept aside so that the first stored result does not overwrite what may
// still be recovered by hand.
void move_aside(const fs::path& path, const std::string& cause, const base::Clock& clock) {
  base::set_aside(path, cause, "[vibe] ", clock);
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. load_vibes
// then has it refused and moved aside instead of taking it for a first run.
bool exists_itself(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A missing file is a normal first run and gives an empty map. A file that is refused, too large
// or fails to parse also gives an empty map, but is moved aside first because the next write_vibes
// replaces whatever has this name.
std::unordered_map<std::string, VibeProfile> load_vibes(const fs::path& path, const base::Clock& clock) {
  if (!exists_itself(path)) return {};
  auto text = base::read_regular_file(path, kMaxVibesBytes, base::Links::Refuse);
  auto vibes = text ? parse_vibes(*text) : base::Result<std::unordered_map<std::string, VibeProfile>>(
                                               base::fail(text.error()));
  if (vibes) return std::move(*vibes);
  move_aside(path, vibes.error(), clock);
  return {};
}

// Cuts the file back to `size` through a descriptor of the file itself, never
// through a link.
base::Result<void> cut_back(const fs::path& path, std::size_t size) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO that
  // has taken the file's place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  struct stat st;
  int error = 0;
  // The type is checked on the open descriptor, so the answer holds for the very file that
  // ftruncate cuts. errno is saved at once because close may change it.
  if (::fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  else if (::ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
  ::close(fd);
  if (error != 0) return base::fail(base::os_error_text(error));
  return base::ok();
}

std::unordered_map<std::string, Embedding> load_embeddings(const fs::path& path, const base::Clock& clock) {
  std::error_code ec;
  const fs::file_status itself = fs::symlink_status(path, ec);
  if (!fs::exists(itself)) return {};
  // A link, a FIFO or a device is no file of ours: records appended to it
  // would go elsewhere or nowhere.
  if (!fs::is_regular_file(itself)) {
    move_aside(path, "not a regular file", clock);
    return {};
  }
  auto bytes = base::read_regular_file(path, kMaxEmbeddingsBytes, base::Links::Refuse);
  if (!bytes) {
    // Records appended to an outgrown file would never be read either.
    move_aside(path, bytes.error(), clock);
    return {};
  }
  const std::size_t size = bytes->size();
  std::size_t at = 0;
  // Comes back with `at` behind the last complete record. With three whole records and half a
  // fourth it stands at the end of the third, which is where the next append has to begin.
  auto map = read_embedding_records(*bytes, at);
  if (at < size) {
    // Whatever follows a damaged record can never be found again, and records
    // appended behind it would be lost too: end the file where reading ended.
    if (auto cut = cut_back(path, at); !cut)
      base::log("[vibe] ", "{} is damaged after byte {} and could not be cut back: {}", path.filename().string(), at,
                cut.error());
    else
      base::log("[vibe] ", "{} was damaged after byte {}; cut back to its last complete record",
                path.filename().string(), at);
  }
  return map;
}

// Appends the whole record or nothing useful; failures are ignored.
void append_record(const fs::path& path, const std::string& record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  // A write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what was accepted. If it gives up midway, the file ends in a partial record, the kind of
  // tail load_embeddings cuts off.
  while (done < record.size()) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// All or nothing: one bad entry fails the whole text, so the caller can keep the file aside
// instead of silently losing entries at the next rewrite. An empty object is valid and gives an
// empty map.
base::Result<std::unordered_map<std::string, VibeProfile>> parse_vibes(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return base::fail(doc.error());
  const auto* object = doc->as_object();
  if (!object) return base::fail("not a JSON object");
  std::unordered_map<std::string, VibeProfile> vibes;
  for (const auto& [key, value] : *object) {
    const auto* values = value.as_array();
    if (!values || values->size() != 3) return base::fail(fmt::format("`{}` is not an array of three numbers", key));
    float f[3];
    for (int i = 0; i < 3; ++i) {
      double d = 0;
      if (!(*values)[i].as_f64(d)) return base::fail(fmt::format("`{}` is not an array of three numbers", key));
      f[i] = static_cast<float>(d);
      // Checked after narrowing, because a number such as 1e39 is finite as a double but has no
      // finite float.
      if (!std::isfinite(f[i])) return base::fail(fmt::format("`{}` holds a number out of range", key));
    }
    vibes.insert_or_assign(key, VibeProfile{f[0], f[1], f[2]});
  }
  return vibes;
}

// Reads records until one is incomplete or has a key that is not UTF-8, and reports in `complete`
// how many bytes were good. Records carry no marker to search for, so reading cannot resume behind
// a bad one. A key that occurs twice keeps its later embedding.
std::unordered_map<std::string, Embedding> read_embedding_records(std::string_view bytes, std::size_t& complete) {
  std::unordered_map<std::string, Embedding> map;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (size - at >= 2) {
    // The length is stored low byte first: 2C 01 is 0x012C, a key of 300 bytes.
    const std::size_t key_len = static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
    // `at` never passes `size`, so the subtraction cannot wrap. This one check covers the key and
    // the floats read below.
    if (size - at < 2 + key_len + kRecordBody) break;
    std::string_view key(bytes.data() + at + 2, key_len);
    if (!base::text::is_valid_utf8(key)) break;
    Embedding e(kStoredEmbeddingSize);
    const unsigned char* floats = data + at + 2 + key_len;
    for (std::size_t i = 0; i < kStoredEmbeddingSize; ++i) e[i] = std::bit_cast<float>(get_u32_le(floats + 4 * i));
    map.insert_or_assign(std::string(key), std::move(e));
    at += 2 + key_len + kRecordBody;
  }
  complete = at;
  return map;
}

// Writes the layout read_embedding_records expects: two length bytes, the key, then the floats.
// The caller must pass a key of at most 65535 bytes and exactly kStoredEmbeddingSize values, since
// neither is checked here and the reader relies on both.
std::string encode_embedding_record(std::string_view key, std::span<const float> embedding) {
  std::string out;
  out.reserve(2 + key.size() + kRecordBody);
  out.push_back(static_cast<char>(key.size() & 0xFF));
  out.push_back(static_cast<char>((key.size() >> 8) & 0xFF));
  out.append(key);
  for (std::size_t i = 0; i < kStoredEmbeddingSize && i < embedding.size(); ++i)
    put_u32_le(out, std::bit_cast<std::uint32_t>(embedding[i]));
  return out;
}

// Each key maps to an array whose positions carry the meaning, so this order must match the one in
// which parse_vibes fills a VibeProfile. Keys come out in the map's unspecified order, which
// parsing does not care about.
std::string encode_vibes(const std::unordered_map<std::string, VibeProfile>& vibes) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, v] : vibes) {
    if (!first) out += ',';
    first = false;
    out += base::json::to_string(key);
    out += ":[";
    out += base::json::format_f32(v.energy);
    out += ',';
    out += base::json::format_f32(v.darkness);
    out += ',';
    out += base::json::format_f32(v.vocal_probability);
    out += ']';
  }
  out += '}';
  return out;
}

std::unique_ptr<VibeStore> VibeStore::load(const fs::path& data_dir, const base::Clock& clock) {
  auto vibes_path = data_dir / kVibesFile;
  auto embeddings_path = data_dir / kEmbeddingsFile;
  Maps maps;
  maps.vibes = load_vibes(vibes_path, clock);
  maps.embeddings = load_embeddings(embeddings_path, clock);
  return std::unique_ptr<VibeStore>(
      new VibeStore(std::move(vibes_path), std::move(embeddings_path), std::move(maps), clock));
}

std::optional<VibeProfile> VibeStore::vibe(std::string_view key) {
  auto maps = maps_.lock_ignoring_poison();
  auto it = maps->vibes.find(std::string(key));
  if (it == maps->vibes.end()) return std::nullopt;
  return it->second;
}

// Answers only when both halves of an analysis are there. A vibe without its embedding counts as
// not analysed, so the caller can tell that the work is still to be done.
std::optional<VibeProfile> VibeStore::analysed_vibe(std::string_view key) {
  auto maps = maps_.lock_ignoring_poison();
  const std::string k(key);
  auto it = maps->vibes.find(k);
  if (it == maps->vibes.end() || !maps->embeddings.contains(k)) return std::nullopt;
  return it->second;
}

std::optional<Embedding> VibeStore::embedding(std::string_view key) {
  auto maps = maps_.lock_ignoring_poison();
  auto it = maps->embeddings.find(std::string(key));
  if (it == maps->embeddings.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so the caller can go through it without holding the lock while other threads
// store results.
std::unordered_map<std::string, Embedding> VibeStore::embeddings() {
  auto maps = maps_.lock_ignoring_poison();
  return maps->embeddings;
}

std::size_t VibeStore::embedding_count() { return maps_.lock_ignoring_poison()->embeddings.size(); }

// An embedding of any size other than kStoredEmbeddingSize is neither kept nor written, but its
// vibe is still stored. The append happens under the lock, so two threads with the same new key
// cannot both write a record.
void VibeStore::store_vibe_result(const std::string& key, const VibeProfile& vibe, std::span<const float> embedding) {
  bool due = false;
  {
    auto maps = maps_.lock_ignoring_poison();
    const bool whole = embedding.size() == kStoredEmbeddingSize;
    if (whole && maps->embeddings.contains(key)) {
      // Two analyses of one key may both get here: the first result stands,
      // in the file and in the map. Only a vibe lost since (a kill before
      // the batched write of vibes.json) is filled in; without it the key
      // would be analysed again on every play.
      if (maps->vibes.contains(key)) return;
    } else if (whole) {
      // The length field holds at most 65535: a longer key keeps its
      // embedding for this run only rather than writing a record no reader
      // could frame.
      if (key.size() <= 0xFFFF) append_record(embeddings_path_, encode_embedding_record(key, embedding));
      maps->embeddings.emplace(key, Embedding(embedding.begin(), embedding.end()));
    }
    maps->vibes.insert_or_assign(key, vibe);
    // Marks the map as newer than vibes.json; write_vibes does nothing while `version` and
    // `written` agree.
    ++maps->version;
    // The first result of a run is written at once, later ones when the interval has passed since
    // the last attempt. Results in between wait in memory for the next due store or a flush.
    due = !maps->last_write || clock_.monotonic() - *maps->last_write >= kVibesWriteInterval;
  }
  // Called after the block has released the lock, since write_vibes takes the same lock and does
  // slow file work.
  if (due) write_vibes();
}

void VibeStore::flush() { write_vibes(); }

void VibeStore::write_vibes() {
  // Held for the whole write, so an older copy can never replace a newer one on disk. It is taken
  // before the maps' lock, and that order must be kept.
  std::lock_guard turn(writing_);
  std::unordered_map<std::string, VibeProfile> copy;
  std::uint64_t version = 0;
  {
    auto maps = maps_.lock_ignoring_poison();
    if (maps->written == maps->version) return;
    copy = maps->vibes;
    version = maps->version;
    // Set before the outcome is known, so a failing disk is retried once per interval and not on
    // every store.
    maps->last_write = clock_.monotonic();
  }
  if (base::write_file_atomic(vibes_path_, encode_vibes(copy), {.flush = base::Flush::Yes})) {
    // Records the version that was copied, not the current one. If version 7 was copied and a
    // store made it 8 meanwhile, `written` becomes 7 and the next call still sees work to do.
    // After a failed write it stays behind, so flush tries again.
    maps_.lock_ignoring_poison()->written = version;
  }
}

// Allocated once and never deleted, so threads still running while the program exits can go on
// using it. Nothing is saved by its destruction; pending vibes need a flush.
VibeStoreSlot& vibe_store_slot() {
  static auto* slot = new VibeStoreSlot();
  return *slot;
}

VibeStore* load_vibe_store(const platform::shell::AppHandle& app, VibeStoreSlot& slot) {
  if (auto* held = slot.get()) return held->get();
  // One load at a time: the first load may repair the files.
  static std::mutex loading;
  std::lock_guard lock(loading);
  // Asked again under the lock, because another thread may have finished loading while this one
  // waited.
  if (auto* held = slot.get()) return held->get();
  auto dir = app.data_dir();
  // The slot stays empty without a data folder, so a later call tries again.
  if (!dir) return nullptr;
  slot.set(VibeStore::load(*dir));
  return slot.get()->get();
}

std::unordered_map<std::string, Embedding> snapshot_embeddings(const platform::shell::AppHandle& app,
                                                               VibeStoreSlot& slot) {
  auto* store = load_vibe_store(app, slot);
  return store ? store->embeddings() : std::unordered_map<std::string, Embedding>{};
}

// Counts under the lock without copying the embeddings, unlike snapshot_embeddings. No store
// counts as zero.
std::size_t count_embeddings(const platform::shell::AppHandle& app, VibeStoreSlot& slot) {
  auto* store = load_vibe_store(app, slot);
  return store ? store->embedding_count() : 0;
}

}  // namespace desktop
