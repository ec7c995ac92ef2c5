#pragma once
// Fixtures of the library store tests: a data directory in a fresh temporary
// folder, files written and read whole, and direct looks at the database.
#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "desktop/library/library_caches.hpp"
#include "desktop/library/library_migrate.hpp"
#include "desktop/library/library_offline.hpp"
#include "desktop/library/library_store.hpp"
#include "platform/shell.hpp"
#include "temp_dir.hpp"

namespace desktop::testing {

namespace fs = std::filesystem;

// "ok", or the error text.
template <class T>
std::string err(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Row {
  std::string row_key;
  std::int64_t ordinal;
  std::string payload;
  friend bool operator==(const Row&, const Row&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.row_key << ", " << r.ordinal << ", " << r.payload << "}";
}

inline base::sqlite::Connection open_db(const fs::path& data) {
  auto c = open_library_db(data);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The rows of a collection in list order.
inline std::vector<Row> rows(const fs::path& data, std::string_view collection) {
  std::vector<Row> out;
  auto r = open_db(data).for_each(
      "SELECT row_key, ordinal, payload FROM library_rows WHERE collection=?1 ORDER BY ordinal,row_key",
      [&](const base::sqlite::Row& row) -> base::Result<void> {
        out.push_back({std::string(row.text(0)), row.int64(1), std::string(row.text(2))});
        return base::ok();
      },
      collection);
  EXPECT_TRUE(r) << r.error();
  return out;
}

// The rows a whole rewrite of the collection from `records` leaves.
template <class T>
std::vector<Row> rewritten_rows(const std::vector<T>& records) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    out.push_back({std::to_string(i), static_cast<std::int64_t>(i), to_stored_json(records[i])});
  }
  return out;
}

// The one integer a query gives; -1 when it gives none.
template <class... Args>
std::int64_t query_int(const fs::path& data, std::string_view sql, const Args&... args) {
  auto n = open_db(data).query_one(
      sql, [](const base::sqlite::Row& r) { return r.get<std::int64_t>(0); }, args...);
  EXPECT_TRUE(n) << n.error();
  return n && *n ? **n : -1;
}

// 0 when the collection has no revision row.
inline std::int64_t revision(const fs::path& data, std::string_view collection) {
  std::int64_t r = query_int(data, "SELECT COALESCE(MAX(revision),0) FROM library_revisions WHERE collection=?1",
                             collection);
  return r;
}

// The shell of a smoke run in `data`.
inline platform::shell::ShellConfig smoke_shell_config(const fs::path& data) {
  platform::shell::ShellConfig config;
  config.env = [dir = data.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == platform::shell::kSmokeDirVariable) return dir;
    return std::nullopt;
  };
  return config;
}

// A data directory whose database is at the current version, empty.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(err(migrate_library(data())), "ok"); }

  const fs::path& data() const { return dir_.path(); }
  base::sqlite::Connection db() const { return open_db(data()); }
  std::vector<Row> rows(std::string_view collection) const { return testing::rows(data(), collection); }
  std::int64_t revision(std::string_view collection) const { return testing::revision(data(), collection); }
  // Sets the schema version by hand: the way to make every whole-list save fail.
  void set_version(int version) const {
    ASSERT_TRUE(db().exec(fmt::format("PRAGMA user_version={}", version)));
  }

  base::testing::TempDir dir_;
};

// Collects the log lines written while it lives.
using base::testing::LogCapture;

}  // namespace desktop::testing

#include "base/clock.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "desktop/library/listen_log.hpp"
#include "desktop/library/playlists.hpp"

namespace desktop::testing {

// A migrated data directory with stores of the test's own (filled, empty),
// a fixed clock, seeded randomness and a cache folder beside the data.
class StoresTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    set_likes_cache(LikesCache{data() / "likes.json", data() / "plays.json", {}, {}}, likes_);
    set_blacklist_store(BlacklistStore{data() / "blacklist.json", {}}, blacklist_);
    fs::create_directories(data() / "playlist_covers");  // as start-up makes it
    set_playlist_store(PlaylistStore{data(), {}}, playlists_);
    set_listen_log(ListenLogStore{data() / "listens.jsonl", "device"}, listens_);
  }

  Library library() { return Library{likes_, blacklist_, playlists_, listens_, clock_, random_}; }
  // The same stores, none of them set up.
  Library unset_library() { return Library{unset_likes_, unset_blacklist_, unset_playlists_, unset_listens_, clock_, random_}; }

  AppDirs app() const {
    fs::path data = dir_.path();
    fs::path cache = cache_.path();
    return AppDirs{[data] { return base::Result<fs::path>(data); }, [cache] { return base::Result<fs::path>(cache); }};
  }
  fs::path offline_dir() const { return data() / "offline"; }
  fs::path audio_cache_dir() const { return cache_.path() / "audio-hq-v2"; }

  LikesCache& likes_cache() { return **store_of(likes_)->write(); }
  BlacklistStore& blacklist_store() { return **store_of(blacklist_)->write(); }

  LikesSlot likes_, unset_likes_;
  BlacklistSlot blacklist_, unset_blacklist_;
  PlaylistSlot playlists_, unset_playlists_;
  ListenLogSlot listens_, unset_listens_;
  base::ManualClock clock_{1'700'000'000'000};
  base::SeededRandom random_{7};
  base::testing::TempDir cache_;
};

// Takes the lock for writing on a thread of its own that then fails (panics)
// while holding it, so that the lock is left poisoned. The panic report is
// kept off stderr.
template <class Lock>
void fail_holding(Lock& lock) {
  base::PanicHook previous = base::take_panic_hook();
  base::set_panic_hook([](const base::PanicInfo&) {});
  auto thread = base::spawn_thread("fail-holding", base::kDefaultStack, [&] {
    if constexpr (requires { lock.write(); }) {
      auto guard = lock.write();
      base::panic("failing on purpose");
    } else {
      auto guard = lock.lock();
      base::panic("failing on purpose");
    }
  });
  EXPECT_TRUE(thread);
  if (thread) {
    EXPECT_FALSE(thread->join());
  }
  base::set_panic_hook(std::move(previous));
  EXPECT_TRUE(lock.is_poisoned());
}

}  // namespace desktop::testing
