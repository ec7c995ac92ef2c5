#pragma once
// Saves of a whole-list collection that write only the rows that changed.
// The process remembers, per database and collection, the records its last
// save left and the revision that save left; while the stored revision is
// still that one, the rows hold exactly those records, and a save writes the
// rows whose record differs. Otherwise (a first save, another writer, a
// failed commit) it reads the stored rows and writes those that differ. The
// rows always come out as a whole rewrite leaves them.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"
#include "desktop/library/library_store.hpp"

namespace desktop {

// What a whole rewrite from `size` payloads leaves, in one transaction, the
// revision raised by `steps`; gives the revision it leaves. While the stored
// revision is `known_revision`, the rows are taken to be the `known_size`
// ones that revision left, and only the positions in `changed` (ascending)
// and those past either size are written; otherwise every stored row is read
// and those that differ are written. `payload(i)` is the text of row i.
base::Result<std::int64_t> write_collection_rows(const std::filesystem::path& data_dir, std::string_view collection,
                                                 std::size_t size,
                                                 const std::function<std::string(std::size_t)>& payload,
                                                 std::optional<std::int64_t> known_revision, std::size_t known_size,
                                                 std::span<const std::size_t> changed, std::int64_t steps = 1);

// The last save of one collection; its mutex is held for a whole save.
struct WrittenList {
  std::mutex saving;
  std::optional<std::int64_t> revision;  // none: the rows are not known
  std::type_index type = typeid(void);
  std::shared_ptr<void> records;  // std::vector<T> of `type`
};
WrittenList& written_list(const std::filesystem::path& data_dir, std::string_view collection);

// Rewrites a whole-list collection from records in their stored form.
template <class T>
base::Result<void> save_changed_collection(const std::filesystem::path& data_dir, std::string_view collection,
                                           std::span<const T> records) {
  WrittenList& last = written_list(data_dir, collection);
  std::lock_guard held(last.saving);
  if (last.type != typeid(T) || !last.records) {
    last.revision.reset();
    last.records = std::make_shared<std::vector<T>>();
    last.type = typeid(T);
  }
  auto& written = *static_cast<std::vector<T>*>(last.records.get());
  const std::size_t common = std::min(records.size(), written.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < common; ++i) {
    if (!(records[i] == written[i])) changed.push_back(i);
  }
  const std::optional<std::int64_t> known = last.revision;
  // Unknown until the new records are in place, also when this throws.
  last.revision.reset();
  auto revision = write_collection_rows(
      data_dir, collection, records.size(), [&](std::size_t i) { return to_stored_json(records[i]); }, known,
      written.size(), changed);
  // A failed commit may still have reached the disk: the next save reads.
  if (!revision) return base::fail(std::move(revision.error()));
  written.erase(written.begin() + static_cast<std::ptrdiff_t>(common), written.end());
  for (std::size_t i : changed) written[i] = records[i];
  written.insert(written.end(), records.begin() + static_cast<std::ptrdiff_t>(common), records.end());
  last.revision = *revision;
  return base::ok();
}

// The same for the collection a legacy file's path names, refused as
// save_collection_at refuses it.
template <class T>
base::Result<void> save_changed_collection_at(const std::filesystem::path& legacy_path, std::span<const T> records) {
  const std::string collection = legacy_path.filename().string();
  if (collection.empty() || !base::text::is_valid_utf8(collection)) return base::fail("Invalid library collection");
  if (!legacy_path.has_parent_path()) return base::fail("Invalid library path");
  return save_changed_collection<T>(legacy_path.parent_path(), collection, records);
}

}  // namespace desktop
