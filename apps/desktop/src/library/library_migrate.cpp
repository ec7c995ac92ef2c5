// The one-time migration of the older JSON files into the library database,
// and the upgrade of its schema. The older files are never changed: each is
// copied into a fresh backup folder, and the copy read back, before it is
// parsed; nothing is written to the database before every record passed its
// type check.
//
// The backup folder carries the suffix ".incomplete" until its migration has
// reached version 1. An attempt that failed or was killed before that leaves
// such a folder, which the next attempt removes (it holds only copies of
// files that are still in place), so repeated crashes do not pile up copies.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_records.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/playlists.hpp"
#include "library/library_files.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace json = base::json;
using base::sqlite::Connection;
using base::sqlite::Transaction;

namespace {

constexpr std::string_view kCreateVersion1 =
    "CREATE TABLE library_rows(collection TEXT NOT NULL, row_key TEXT NOT NULL,\n"
    "        ordinal INTEGER NOT NULL, payload TEXT NOT NULL CHECK(json_valid(payload)), "
    "PRIMARY KEY(collection,row_key));\n"
    "        CREATE TABLE library_revisions(collection TEXT PRIMARY KEY, revision INTEGER NOT NULL);";

constexpr std::string_view kCreateVersion2 =
    "CREATE TABLE recordings(id TEXT PRIMARY KEY, title TEXT NOT NULL, artist TEXT NOT NULL);\n"
    "        CREATE TABLE source_recordings(source_key TEXT PRIMARY KEY, recording_id TEXT NOT NULL "
    "REFERENCES recordings(id));";

// One older file (or folder) with the values read from it, in order.
struct LegacyCollection {
  std::string_view name;
  json::Array values;
};

// The older files are read as regular files of a bound: a FIFO or a device
// in a file's place cannot hold the start, nor an outgrown file fill its
// memory.
constexpr std::uint64_t kMaxLegacyFileBytes = 256 << 20;

#ifdef CORVASH_START_TEST_SEAMS
// Test builds only: the migration stands still for good before it reads the
// older file of the name the environment gives, so a test can end the
// program in the middle of its copies.
void hold_migration_for_tests(const fs::path& file) {
  const char* name = std::getenv("TAVILUNE_TEST_HOLD_MIGRATION");
  if (!name || file.filename() != name) return;
  base::log("[library] ", "migration held before {}", file.string());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
#endif

base::Result<std::string> read_legacy_file(const fs::path& path) {
#ifdef CORVASH_START_TEST_SEAMS
  hold_migration_for_tests(path);
#endif
  return base::read_regular_file(path, kMaxLegacyFileBytes);
}

// The file's bytes, none when it does not exist.
base::Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found) return std::optional<std::string>();
  auto bytes = read_legacy_file(path);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<json::Array> parse_array(std::string_view bytes) { return json::from_str<json::Array>(bytes); }

// One of the four JSON-array files: its values, or those of its ".bak" when
// the main file does not parse.
base::Result<json::Array> read_array_file(const fs::path& data_dir, const fs::path& backup, std::string_view name,
                                          std::string_view bytes) {
  auto values = parse_array(bytes);
  if (values) return values;
  std::string bak_name = fmt::format("{}.bak", name);
  auto bak = read_legacy_file(data_dir / bak_name);
  if (!bak) return base::fail(fmt::format("{}: {}; migration cancelled", name, values.error()));
  if (auto r = write_verified_copy(backup / bak_name, *bak); !r) return base::fail(std::move(r.error()));
  auto bak_values = parse_array(*bak);
  if (!bak_values) return base::fail(fmt::format("{} backup: {}", name, bak_values.error()));
  return bak_values;
}

base::Result<json::Array> read_listen_lines(std::string_view name, std::string_view bytes) {
  if (auto utf8 = base::text::check_utf8(bytes); !utf8) return base::fail(std::move(utf8.error()));
  json::Array values;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::text::trim(line);
    if (!line.empty()) {
      auto value = json::parse(line);
      if (!value) return base::fail(fmt::format("{}: {}", name, value.error()));
      values.push_back(std::move(*value));
    }
    start = end + 1;
  }
  return values;
}

// The entries of an older folder whose extension is exactly "json", in the
// order of the listing.
base::Result<std::vector<fs::path>> json_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(base::os_error_text(ec.value()));
    const fs::path& path = it->path();
    if (path.has_extension() && path.extension() == ".json") files.push_back(path);
  }
  if (ec) return base::fail(base::os_error_text(ec.value()));
  return files;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

base::Result<void> create_single_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::create_directory(path, ec)) {
    return base::fail(base::os_error_text(ec ? ec.value() : EEXIST));
  }
  return base::ok();
}

// Reads every JSON file of an older folder into the backup's subfolder of the
// same name; `parse_error` words a file that does not parse.
template <class WordParseError>
base::Result<json::Array> read_legacy_folder(const fs::path& folder, const fs::path& backup_sub,
                                             WordParseError parse_error) {
  if (auto r = create_single_dir(backup_sub); !r) return base::fail(std::move(r.error()));
  auto files = json_files_in(folder);
  if (!files) return base::fail(std::move(files.error()));
  json::Array values;
  for (const fs::path& file : *files) {
    auto bytes = read_legacy_file(file);
    if (!bytes) return base::fail(std::move(bytes.error()));
    if (auto r = write_verified_copy(backup_sub / file.filename(), *bytes); !r) return base::fail(std::move(r.error()));
    auto value = json::parse(*bytes);
    if (!value) return base::fail(parse_error(file, value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

template <class T>
base::Result<void> validate(const json::Array& values) {
  auto typed = json::from_value<std::vector<T>>(json::Value(values));
  if (!typed) return base::fail(std::move(typed.error()));
  return base::ok();
}

base::Result<void> validate_collection(const LegacyCollection& c) {
  if (c.name == kLikesCollection) return validate<Liked>(c.values);
  if (c.name == kPlaysCollection) return validate<PlayStat>(c.values);
  if (c.name == kBlacklistCollection) return validate<Blocked>(c.values);
  if (c.name == kPlaylistsCollection) return validate<Playlist>(c.values);
  return validate<Record>(c.values);
}

// Inserts values keyed by a text member. Older files could hold one id twice,
// which would fail every start for ever: the first occurrence wins, the later
// ones are skipped with a log line (the backup keeps the originals).
base::Result<void> insert_keyed(Connection& db, std::string_view collection, const json::Array& values,
                                std::string_view member, std::string_view missing_text) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string* key = values[i][member].as_string();
    if (!key) return base::fail(std::string(missing_text));
    if (!seen.insert(*key).second) {
      base::log("[library] ", "migration: skipping a repeated {} \"{}\" in {}", member, *key, collection);
      continue;
    }
    auto r = insert_library_row(db, collection, *key, static_cast<std::int64_t>(i), json::to_string_sorted(values[i]));
    if (!r) return r;
  }
  return base::ok();
}

base::Result<void> store_version_1(Connection& db, const std::vector<LegacyCollection>& files,
                                   const json::Array& offline, const json::Array& imports) {
  auto tx = Transaction::begin(db);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto r = db.exec(kCreateVersion1); !r) return r;
  for (const LegacyCollection& c : files) {
    if (c.name == kListensCollection) {
      if (auto r = insert_keyed(db, c.name, c.values, "id", "Listen without ID"); !r) return r;
      continue;
    }
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      auto r = insert_library_row(db, c.name, std::to_string(i), static_cast<std::int64_t>(i),
                                  json::to_string_sorted(c.values[i]));
      if (!r) return r;
    }
  }
  if (auto r = insert_keyed(db, kOfflineCollection, offline, "key", "offline entry without key"); !r) return r;
  if (auto r = insert_keyed(db, kImportsCollection, imports, "id", "Import without ID"); !r) return r;
  if (auto r = db.exec("PRAGMA user_version=1;"); !r) return r;
  return tx->commit();
}

constexpr std::string_view kBackupPrefix = "library-backup-";
constexpr std::string_view kIncompleteSuffix = ".incomplete";

// The backup folders still marked incomplete: real folders only, never links.
std::vector<fs::path> incomplete_backups(const fs::path& data_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kBackupPrefix) || !name.ends_with(kIncompleteSuffix)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) found.push_back(it->path());
  }
  return found;
}

void discard_incomplete_backups(const fs::path& data_dir) {
  for (const fs::path& folder : incomplete_backups(data_dir)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) base::log("[library] ", "cannot remove the unfinished backup {}: {}", folder.string(),
                      base::os_error_text(ec.value()));
  }
}

// Gives the backups of a migration that reached version 1 their final name;
// a failure is logged and the folder kept as it is.
void finish_backups(const fs::path& data_dir) {
  for (const fs::path& folder : incomplete_backups(data_dir)) {
    std::string name = folder.filename().string();
    name.resize(name.size() - kIncompleteSuffix.size());
    if (auto r = base::rename_retrying(folder, folder.parent_path() / name); !r) {
      base::log("[library] ", "cannot finish the backup {}: {}", folder.string(), r.error());
    }
  }
}

base::Result<void> migrate_from_version_0(Connection& db, const fs::path& data_dir) {
  discard_incomplete_backups(data_dir);
  const fs::path backup =
      data_dir / fmt::format("{}{}{}", kBackupPrefix, base::Uuid::new_v4().to_string(), kIncompleteSuffix);
  if (auto r = create_single_dir(backup); !r) return r;

  std::vector<LegacyCollection> files;
  for (std::string_view name :
       {kLikesCollection, kPlaysCollection, kBlacklistCollection, kPlaylistsCollection, kListensCollection}) {
    auto bytes = read_if_present(data_dir / name);
    if (!bytes) return base::fail(std::move(bytes.error()));
    if (!*bytes) continue;
    if (auto r = write_verified_copy(backup / name, **bytes); !r) return r;
    auto values = name == kListensCollection ? read_listen_lines(name, **bytes)
                                             : read_array_file(data_dir, backup, name, **bytes);
    if (!values) return base::fail(std::move(values.error()));
    files.push_back({name, std::move(*values)});
  }

  json::Array offline;
  if (const fs::path folder = data_dir / "offline"; is_folder(folder)) {
    auto values = read_legacy_folder(folder, backup / "offline", [](const fs::path& file, const std::string& error) {
      return fmt::format("{}: {}", file.string(), error);
    });
    if (!values) return base::fail(std::move(values.error()));
    offline = std::move(*values);
  }

  for (const LegacyCollection& c : files) {
    if (auto r = validate_collection(c); !r) return r;
  }
  if (auto r = validate<SavedTrack>(offline); !r) return r;

  json::Array imports;
  if (const fs::path folder = data_dir / "imports"; is_folder(folder)) {
    auto values =
        read_legacy_folder(folder, backup / "imports", [](const fs::path&, const std::string& error) { return error; });
    if (!values) return base::fail(std::move(values.error()));
    if (auto r = validate<ImportList>(*values); !r) return r;
    imports = std::move(*values);
  }

  if (auto r = store_version_1(db, files, offline, imports); !r) return r;
  finish_backups(data_dir);
  return upgrade_library_schema(db);
}

}  // namespace

base::Result<json::Array> read_legacy_collection(std::string_view name, std::string_view bytes) {
  base::Result<json::Array> values = json::Array{};
  if (name == kListensCollection) {
    values = read_listen_lines(name, bytes);
  } else if (name == kOfflineCollection || name == kImportsCollection) {
    auto value = json::parse(bytes);
    if (!value) return base::fail(std::move(value.error()));
    values->push_back(std::move(*value));
  } else {
    values = parse_array(bytes);
  }
  if (!values) return values;
  base::Result<void> valid = name == kOfflineCollection   ? validate<SavedTrack>(*values)
                             : name == kImportsCollection ? validate<ImportList>(*values)
                                                          : validate_collection({name, *values});
  if (!valid) return base::fail(std::move(valid.error()));
  return values;
}

base::Result<void> migrate_library(const fs::path& data_dir) {
  auto db = open_library_db(data_dir);
  if (!db) return base::fail(std::move(db.error()));
  auto version = read_library_version(*db);
  if (!version) return base::fail(std::move(version.error()));
  switch (*version) {
    case 2: return base::ok();
    case 1:
      // Killed between storing version 1 and naming its backup.
      finish_backups(data_dir);
      return upgrade_library_schema(*db);
    case 0: return migrate_from_version_0(*db, data_dir);
    default: return base::fail(fmt::format("Unsupported library schema {}; no data changed", *version));
  }
}

base::Result<void> upgrade_library_schema(Connection& db) {
  auto tx = Transaction::begin(db);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto r = db.exec(kCreateVersion2); !r) return r;
  std::vector<std::string> payloads;
  auto read = db.for_each(
      "SELECT payload FROM library_rows WHERE collection IN ('offline','likes.json','playlists.json')",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        auto text = row.get<std::string>(0);
        if (!text) return base::fail(std::move(text.error()));
        payloads.push_back(std::move(*text));
        return base::ok();
      });
  if (!read) return read;
  // The first record naming a source key decides its recording's title and artist.
  for (const std::string& payload : payloads) {
    auto value = json::parse(payload);
    if (!value) return base::fail(std::move(value.error()));
    if (auto r = collect_source_keys(db, *value); !r) return r;
  }
  if (auto r = db.exec("PRAGMA user_version=2;"); !r) return r;
  return tx->commit();
}

base::Result<void> write_verified_copy(const fs::path& destination, std::string_view bytes) {
  base::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return base::fail(base::os_error_text(errno));
  if (auto r = detail::write_all(out.get(), bytes.data(), bytes.size()); !r) return r;
  if (::fsync(out.get()) != 0) return base::fail(base::os_error_text(errno));
  if (auto r = detail::close_reporting(out); !r) return r;
  auto back = base::read_regular_file(destination, kMaxLegacyFileBytes, base::Links::Refuse);
  if (!back) return base::fail(std::move(back.error()));
  if (*back != bytes) return base::fail("Backup verification failed");
  return base::ok();
}

}  // namespace desktop
