// The audio cache on real folders: container sniffing, the size limit, the
// stored-audio look-ups, the cache commands and the download sequence over
// loopback HTTP servers and a fake yt-dlp.
#include "desktop/library/audio_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "desktop/online/track_audio.hpp"
#include "library/library_test_support.hpp"
#include "platform/testkit/fake_program.hpp"
#include "platform/testkit/fake_server.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
using namespace std::chrono_literals;
using platform::testkit::FakeProgram;
using platform::testkit::FakeServer;
using platform::testkit::ScopedEnv;

// Both texts are compared in full. The second is expected once an Ogg page is long enough to look
// for its first packet; everything else that is not recognised gets the first.
constexpr std::string_view kUnknown = "Неизвестный контейнер аудио; файл не сохранён в кэш";
constexpr std::string_view kUnknownOgg = "Неизвестный формат аудио Ogg";

// Takes ints because values such as 0xFF do not fit a signed char, and a braced list of chars
// would reject them as narrowing.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// An Ogg page head with `segments` lacing values, then `packet`.
std::string ogg(int segments, std::string_view packet) {
  // The 4 magic bytes and 22 zeros put the segment count at offset 26, so the packet starts at 27
  // + segments: offset 28 for one segment, 29 for two. A sniffer that assumed a fixed offset would
  // fail on one of them.
  std::string s = "OggS" + std::string(22, '\0');
  s += static_cast<char>(segments);
  // The lacing values are filler and do not add up to the length of the packet.
  s += std::string(static_cast<std::size_t>(segments), '\x10');
  return s + std::string(packet);
}

// A RIFF head of the given form type ("WAVE", "AVI ").
std::string riff(std::string_view form) { return "RIFF" + std::string(4, '\x24') + std::string(form); }

// A file of `size` bytes that takes no room: `head`, then a hole.
void sparse_file(const fs::path& path, std::string_view head, std::uint64_t size) {
  write_file(path, head);
  // Truncating upwards extends the file with a hole, which lets the tests reach the cache limit
  // without filling the disk. ASSERT in a helper returns from the helper alone; the calling test
  // runs on.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The cache judges last use by modification time, so this has to come after the last write to the
// file, which would reset it.
void set_age(const fs::path& path, std::chrono::seconds ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
}

TEST(AudioCache, SniffsTheContainerFromTheHead) {
  base::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string head;
    std::string result;  // an extension or the error
  };
  // The MPEG rows change one header field at a time: 0xFD differs from 0xFB in the layer bits,
  // 0xEB in the version bits, 0xF0 holds bitrate index 15 and 0x9C sample rate index 3. The mp4
  // head passes an explicit length because its literal starts with NUL bytes. With 255 segments
  // the packet would begin at offset 282, just where that file ends.
  const std::vector<Case> cases = {
      {"flac", "fLaC" + std::string(300, 'x'), "flac"},
      {"wav", riff("WAVE") + "fmt " + std::string(20, '\0'), "wav"},
      {"avi is no audio", riff("AVI ") + "LIST", std::string(kUnknown)},
      {"matroska", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F}), "webm"},
      {"mp4", std::string("\0\0\0\x20", 4) + "ftypM4A ", "m4a"},
      {"opus", ogg(1, "OpusHead\x01\x02"), "opus"},
      {"vorbis, exactly seven bytes of it", ogg(2, "\x01vorbis"), "ogg"},
      {"an ogg packet of another kind", ogg(1, "\x80theora..."), std::string(kUnknownOgg)},
      {"a segment table past the bytes read", ogg(255, ""), std::string(kUnknownOgg)},
      {"an ogg page too short to test", "OggS" + std::string(10, '\0'), std::string(kUnknown)},
      {"id3 tag", "ID3\x04", "mp3"},
      {"id3 alone is too short", "ID3", std::string(kUnknown)},
      {"layer III frame", bytes({0xFF, 0xFB, 0x90, 0x64}), "mp3"},
      {"free-format bitrate", bytes({0xFF, 0xFB, 0x00, 0x64}), "mp3"},
      {"layer II", bytes({0xFF, 0xFD, 0x90, 0x64}), std::string(kUnknown)},
      {"bad bitrate index", bytes({0xFF, 0xF3, 0xF0, 0x00}), std::string(kUnknown)},
      {"reserved sample rate", bytes({0xFF, 0xFB, 0x9C, 0x00}), std::string(kUnknown)},
      {"reserved version", bytes({0xFF, 0xEB, 0x90, 0x00}), std::string(kUnknown)},
      {"empty", "", std::string(kUnknown)},
      {"html error page", "<!DOCTYPE html><html>", std::string(kUnknown)},
  };
  // The probe has no extension, so the answer can come from the content alone. Each case
  // overwrites the same path, so write_file must replace what the previous case left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir.path() / "probe";
    write_file(file, c.head);
    auto got = sniff_audio_container(file);
    EXPECT_EQ(got ? *got : got.error(), c.result);
  }
  // A file that cannot be opened reports the system error, not an unknown container.
  EXPECT_EQ(sniff_audio_container(dir.path() / "missing").error(), "No such file or directory (os error 2)");
}

class CacheFolder : public StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    // The tests write into this folder directly and names() iterates over it, which throws if it
    // does not exist.
    fs::create_directories(audio_cache_dir());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(audio_cache_dir())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A finished file `age` seconds unused.
  void cached(const std::string& name, std::uint64_t size, int age) {
    // The content is no valid audio: trimming goes by name, size and age.
    sparse_file(audio_cache_dir() / name, "x", size);
    set_age(audio_cache_dir() / name, std::chrono::seconds(age));
  }
};

TEST_F(CacheFolder, TrimKeepsTheLimitAndEvictsTheLeastRecentlyUsed) {
  // Two files of this size fill the cache to the limit, so a single further byte is enough to
  // force an eviction.
  const std::uint64_t half = kAudioCacheLimit / 2;
  cached("yt-old.m4a", half, 300);
  cached("yt-new.flac", half, 100);
  // Together with the .part file below this would add another whole limit, so counting either one
  // would make the first trim delete something.
  sparse_file(audio_cache_dir() / "yt-c.1234.dl.audio", "x", half);  // in progress: neither counted nor deleted
  sparse_file(audio_cache_dir() / "yt-d.webm.part", "x", half);
  trim_audio_cache(audio_cache_dir());
  EXPECT_EQ(names().size(), 4u) << "exactly at the limit nothing goes";

  // One byte over the limit. Removing yt-old.m4a, the oldest at 300 seconds, brings the total down
  // to half + 1, so the trim stops there and the newer two stay.
  cached("yt-mid.mp3", 1, 200);
  trim_audio_cache(audio_cache_dir());
  EXPECT_EQ(names(), (std::vector<std::string>{"yt-c.1234.dl.audio", "yt-d.webm.part", "yt-mid.mp3", "yt-new.flac"}));
}

TEST_F(CacheFolder, TrimSparesKeysBeingWritten) {
  // The newest file alone is over the limit, and its key is still held (it
  // was just moved into place): the older ones go, it stays.
  cached("yt-a.mp3", 10, 300);
  cached("yt-b.mp3", 10, 200);
  // The total is the limit plus 120. Evicting both small files still leaves it 100 over, so only
  // the held key keeps this file from going as well.
  cached("yt-big.flac", kAudioCacheLimit + 100, 0);
  {
    // Held for the inner block only, so that the second half of the test starts with this key
    // free.
    auto held = lock_cache_key("yt-big");
    ASSERT_TRUE(held);
    trim_audio_cache(audio_cache_dir());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"yt-big.flac"}));

  // An older file whose key is held is passed over for the next one.
  cached("yt-held.mp3", kAudioCacheLimit / 2, 500);
  // The two halves make up the limit and yt-newest.mp3 adds 10 bytes. The oldest file is held, so
  // the next oldest goes, which is enough: half + 10 remain.
  cached("yt-next.mp3", kAudioCacheLimit / 2, 400);
  // Left in place, this file would exceed the limit by itself and hide which of the others the
  // trim chooses.
  fs::remove(audio_cache_dir() / "yt-big.flac");
  cached("yt-newest.mp3", 10, 0);
  auto held = lock_cache_key("yt-held");
  trim_audio_cache(audio_cache_dir());
  EXPECT_EQ(names(), (std::vector<std::string>{"yt-held.mp3", "yt-newest.mp3"}));
}

TEST_F(CacheFolder, StoredAudioIsFoundOfflineFirstAndMarkedUsedInTheCache) {
  write_file(audio_cache_dir() / "yt-abc_DEF-123.mp3", "mp3");
  write_file(audio_cache_dir() / "yt-abc_DEF-123.flac", "flac");
  // The FLAC is an hour old while the MP3 is fresh, yet the FLAC is expected: among several files
  // of one key the choice does not go to the newest.
  set_age(audio_cache_dir() / "yt-abc_DEF-123.flac", 3600s);
  auto found = find_cached_audio(app(), "yt-abc_DEF-123");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, audio_cache_dir() / "yt-abc_DEF-123.flac");
  // The look-up itself renewed the time, which is what protects a track in use from the next trim.
  EXPECT_GT(fs::last_write_time(*found), fs::file_time_type::clock::now() - 60s);

  write_file(offline_dir() / "yt-abc_DEF-123.opus", "opus");
  // Aged again so that a touch would show. The offline copy wins this time, and the cached file
  // must keep its old time.
  set_age(audio_cache_dir() / "yt-abc_DEF-123.flac", 3600s);
  EXPECT_EQ(find_cached_audio(app(), "yt-abc_DEF-123"), offline_dir() / "yt-abc_DEF-123.opus");
  EXPECT_LT(fs::last_write_time(audio_cache_dir() / "yt-abc_DEF-123.flac"), fs::file_time_type::clock::now() - 60s);

  // A folder with a matching name is not stored audio.
  fs::create_directories(audio_cache_dir() / "yt-dir.mp3");
  EXPECT_EQ(find_cached_audio(app(), "yt-dir"), std::nullopt);
}

TEST(StoredAudio, KeysThatAreNoFileStemFindNothingWithoutTouchingTheDisk) {
  base::testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path cache = dir.path() / "cache";
  AppDirs app{[data] { return base::Result<fs::path>(data); }, [cache] { return base::Result<fs::path>(cache); }};
  // An empty key, a dot, path separators, a space and non-ASCII letters are each refused.
  for (std::string_view key : {"", "yt-a.b", "../x", "a\\b", "yt a", "yt-трек"}) {
    EXPECT_EQ(find_cached_audio(app, key), std::nullopt) << key;
  }
  // The refusal comes before the folders are resolved and created, so neither exists yet.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(cache));
  // A valid key makes the folders, as every look-up does.
  EXPECT_EQ(find_cached_audio(app, "yt-a"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(cache / "audio-hq-v2"));
}

TEST_F(CacheFolder, OfflineListLeavesOutBlacklistedTracks) {
  for (const char* key : {"yt-a", "yt-b"}) {
    write_file(offline_dir() / (std::string(key) + ".mp3"), "x");
    ASSERT_TRUE(upsert_offline_entry(data(), key, SavedTrack{key, std::string("Song ") + key, "Band", {}, 1, {}}));
  }
  // The blocked key is a different one. The entry still hits yt-b because title and artist match
  // once case and punctuation are ignored: "SONG yt-b!" by "band" against "Song yt-b" by "Band".
  blacklist_store().entries = {Blocked{"1", "yt-other", "SONG yt-b!", "band", {}}};
  auto listed = list_offline_tracks(app(), blacklist_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "yt-a");
}

TEST_F(CacheFolder, StatsAndClearSpareFreshDownloadsAndTheOfflineFolder) {
  EXPECT_EQ(measure_cache_folders(app()).value(), (CacheStats{0, 0, 0, 0}));
  write_file(audio_cache_dir() / "yt-a.m4a", std::string(100, 'a'));
  write_file(audio_cache_dir() / "notes.txt", std::string(7, 'n'));
  write_file(audio_cache_dir() / "yt-b.0000.dl.audio", std::string(10, 'b'));  // being written
  write_file(audio_cache_dir() / "yt-c.m4a.part", std::string(20, 'c'));
  set_age(audio_cache_dir() / "yt-c.m4a.part", 600s);
  write_file(audio_cache_dir() / "yt-d.1111.dl.mp3", std::string(30, 'd'));
  set_age(audio_cache_dir() / "yt-d.1111.dl.mp3", 7200s);  // abandoned
  write_file(audio_cache_dir() / "yt-e.2222.dl.audio", std::string(40, 'e'));
  // A time in the future does not count as fresh; otherwise a file stamped by a wrong clock could
  // outlive its age limit. It is cleared along with the abandoned one.
  fs::last_write_time(audio_cache_dir() / "yt-e.2222.dl.audio", fs::file_time_type::clock::now() + 3600s);
  fs::create_directories(audio_cache_dir() / "sub");
  write_file(audio_cache_dir() / "sub" / "inner.mp3", std::string(1000, 's'));

  write_file(offline_dir() / "yt-x.opus", std::string(5, 'x'));
  write_file(offline_dir() / "yt-y.MP3", std::string(6, 'y'));
  write_file(offline_dir() / "cover.jpg", std::string(7, 'j'));
  write_file(offline_dir() / "yt-z.json", "{}");

  // 100 + 7 + 10 + 20 + 30 + 40 = 207 bytes in six files; the subfolder is not entered. On the
  // offline side only the 5-byte opus counts: the upper-case .MP3, the image and the JSON are left
  // out.
  const CacheStats before{207, 6, 5, 1};
  EXPECT_EQ(measure_cache_folders(app()).value(), before);
  auto after = clear_audio_cache(app());
  ASSERT_TRUE(after) << after.error();
  // The fresh .dl. file (10) and the ten-minute-old .part (20) remain. The stray notes.txt goes
  // with the finished track, and the offline figures do not change.
  EXPECT_EQ(*after, (CacheStats{30, 2, 5, 1}));
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-b.0000.dl.audio"));
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "yt-c.m4a.part"));
  EXPECT_TRUE(fs::exists(audio_cache_dir() / "sub" / "inner.mp3"));
  // Pins the field names and their order in the JSON.
  EXPECT_EQ(base::json::to_string(*after), R"({"cache_bytes":30,"cache_files":2,"offline_bytes":5,"offline_files":1})");
}

TEST_F(CacheFolder, ClearSparesEveryFileOfAKeyBeingWritten) {
  write_file(audio_cache_dir() / "yt-held.flac", std::string(100, 'h'));  // its holder may hand it out now
  write_file(audio_cache_dir() / "yt-held.0000.dl.audio", std::string(10, 't'));
  // Old enough to be cleared as abandoned, so here it is the held key that saves it.
  set_age(audio_cache_dir() / "yt-held.0000.dl.audio", 7200s);
  // Comparing names by prefix alone would spare this file too.
  write_file(audio_cache_dir() / "yt-held2.flac", std::string(1, 'x'));  // a longer key, not held
  write_file(audio_cache_dir() / "yt-free.flac", std::string(50, 'f'));
  {
    auto held = lock_cache_key("yt-held");
    ASSERT_TRUE(held);
    auto after = clear_audio_cache(app());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->cache_files, 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"yt-held.0000.dl.audio", "yt-held.flac"}));
  }
  // With the key released, the same call removes both remaining files.
  auto after = clear_audio_cache(app());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, (CacheStats{0, 0, 0, 0}));
}

// ---- downloads ----

class Downloads : public CacheFolder {
 protected:
  void SetUp() override {
    CacheFolder::SetUp();
    auto& r = server.routes();
    r.Get("/song.wav", [](const httplib::Request& req, httplib::Response& res) {
      // An open range from byte 0 is answered with 206, a plain request with 200.
      res.status = req.get_header_value("Range") == "bytes=0-" ? 206 : 200;
      res.set_content(riff("WAVE") + "fmt data" + std::string(5000, 'w'), "audio/wav");
    });
    r.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>not audio</html>", "text/html");
    });
    r.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "audio/mpeg"); });
    r.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // The provider is called again after each chunk, so the body ends only when the client drops
    // the connection or the server shuts down. Without the shutdown check the handler could keep
    // the server from stopping.
    r.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [this](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk = "ID3\x04" + std::string(65536, 'm');
        if (!sink.write(chunk.data(), chunk.size())) return false;
        // Counted after a successful write, so a test can wait until the body is under way.
        served.fetch_add(1);
        return !server.shutting_down();
      });
    });
    // The routes are registered before the server starts taking requests.
    server.start();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  bool any_temporary() const {
    for (const auto& name : names()) {
      if (name.find(".dl.") != std::string::npos) return true;
    }
    return false;
  }

  FakeServer server;
  // Atomic because the server's thread counts while the test's thread polls.
  std::atomic<int> served{0};
};

TEST_F(Downloads, DirectDownloadsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string key;
    std::string path;
    std::string kind;
    std::string result;  // the final name or the error
  };
  const std::string failed = "не удалось скачать аудио: ";
  const std::vector<Case> cases = {
      {"wav sniffed", "yt-wc-1", "/song.wav", "audio", "yt-wc-1.wav"},
      {"a fixed kind is sniffed too", "au-7", "/page.html", "mp3", std::string(kUnknown)},
      {"unknown container", "yt-ia-2", "/page.html", "audio", std::string(kUnknown)},
      {"not found", "yt-ia-3", "/gone", "audio",
       failed + "HTTP status client error (404 Not Found) for url (" + url("/gone") + ")"},
      {"empty body", "yt-ia-4", "/empty", "audio", "пустой ответ сервера"},
      {"bad key", "yt-a.b", "/song.wav", "audio", "некорректный ключ трека"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success and failure share one column: the file name if stored, the error text if not.
    auto got = download_url_to_cache(app(), c.key, url(c.path), c.kind);
    EXPECT_EQ(got ? got->filename().string() : got.error(), c.result);
    EXPECT_FALSE(any_temporary());
  }
  // A refused connection names its cause.
  auto refused = download_url_to_cache(app(), "yt-ia-5", "http://127.0.0.1:1/x.mp3", "audio");
  ASSERT_FALSE(refused);
  // Only the start is compared, since the cause that follows depends on the system.
  EXPECT_TRUE(refused.error().starts_with(failed + "error sending request for url (http://127.0.0.1:1/x.mp3)"))
      << refused.error();
  // A key already stored is not fetched again.
  auto again = download_url_to_cache(app(), "yt-wc-1", url("/gone"), "audio");
  // Relies on the first case having stored yt-wc-1.wav. The URL given now answers 404, so success
  // proves that nothing was fetched.
  EXPECT_EQ(again.value(), audio_cache_dir() / "yt-wc-1.wav");
}

TEST_F(Downloads, CancellingMidBodyLeavesNoTemporary) {
  auto token = make_playback_request();
  std::optional<base::Result<fs::path>> got;
  std::thread job([&] {
    // Set inside the job, on the thread that runs the download.
    set_playback_request(token);
    got = download_url_to_cache(app(), "au-9", url("/endless"), "mp3");
  });
  while (served.load() < 3) std::this_thread::sleep_for(5ms);
  // At least three chunks have been sent by now, so the cancellation lands in the middle of the
  // body.
  token->store(true);
  job.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "Playback request cancelled");
  EXPECT_TRUE(names().empty());
}

TEST_F(Downloads, TwoThreadsOnOneKeyDownloadOnce) {
  std::latch first_fetching(1), let_go(1);
  std::atomic<int> fetches{0};
  auto fetch = [&](const fs::path& tmp) -> base::Result<void> {
    // Only the first caller blocks. A second fetch would run straight through and show up as a
    // count of 2.
    if (fetches.fetch_add(1) == 0) {
      first_fetching.count_down();
      let_go.wait();
    }
    write_file(tmp, "fLaC" + std::string(100, 'f'));
    return base::ok();
  };
  base::Result<fs::path> a = base::fail("not run"), b = base::fail("not run");
  std::thread one([&] { a = store_download_in_cache(app(), "yt-same", "audio", fetch); });
  // The first thread is now inside its fetch, so the second is sure to meet a download in
  // progress.
  first_fetching.wait();
  std::thread two([&] { b = store_download_in_cache(app(), "yt-same", "audio", fetch); });
  // The pause cannot make the test fail: a second thread that arrives late finds the finished file
  // instead of waiting, and the count stays 1.
  std::this_thread::sleep_for(50ms);  // the second is waiting for the key by now, or will be
  let_go.count_down();
  one.join();
  two.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, audio_cache_dir() / "yt-same.flac");
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(fetches.load(), 1);
}

TEST_F(Downloads, AFileThatTakesTheCachePastItsLimitIsKept) {
  // A single file may not exceed the per-file cap, so the cache is filled by an older one.
  fs::create_directories(audio_cache_dir());
  // The old file fills the limit alone, so the 1 MiB stored next must push the cache over it. The
  // path handed back has to exist even so.
  sparse_file(audio_cache_dir() / "yt-old.flac", "fLaC", kAudioCacheLimit);
  set_age(audio_cache_dir() / "yt-old.flac", std::chrono::seconds(3600));
  auto got = store_download_in_cache(app(), "yt-new", "audio", [](const fs::path& tmp) -> base::Result<void> {
    sparse_file(tmp, "fLaC", 1 << 20);
    return base::ok();
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(fs::exists(*got));
}

TEST_F(Downloads, YtdlpDownloadsIntoTheCache) {
  FakeProgram tool("yt-dlp");
  // Points the downloader at the fake program for the length of this test.
  ScopedEnv program("TAVILUNE_YTDLP", tool.path().string());
  // Four bytes are too short for an Ogg page, hence the general error below and not the Ogg one.
  tool.answer({.file = "OggS"});  // saved, but not audio
  tool.answer({.file = ogg(1, "OpusHead..")});

  auto refused = store_download_in_cache(app(), "yt-vid", "audio",
                                         [](const fs::path& tmp) { return ytdlp_download_watch_audio("vid", tmp); });
  EXPECT_EQ(refused.error(), kUnknown);
  // The rejected file is gone, so the second attempt with the same key runs the tool again instead
  // of finding leftovers.
  EXPECT_TRUE(names().empty());
  auto got = store_download_in_cache(app(), "yt-vid", "audio",
                                     [](const fs::path& tmp) { return ytdlp_download_watch_audio("vid", tmp); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->filename(), "yt-vid.opus");
  const auto args = tool.calls().back();
  EXPECT_EQ(args.back(), "https://www.youtube.com/watch?v=vid");
  // The separator ends the options, so an address after it cannot be read as one.
  EXPECT_EQ(args[args.size() - 2], "--");

  // SoundCloud pages only, subdomains and capitals included.
  tool.answer({.file = "fLaC"});
  for (const char* page : {"https://m.soundcloud.com/a/b", "HTTPS://SoundCloud.COM/a/b"}) {
    EXPECT_TRUE(ytdlp_download_page_audio(page, audio_cache_dir() / "p.tmp")) << page;
    EXPECT_EQ(tool.calls().back().back(), page);
  }
  const auto runs = tool.calls().size();
  // The first host merely begins with the right name and the last merely ends with it without a
  // dot before it, so a plain text search would accept both.
  for (const char* page : {"https://soundcloud.com.evil.test/a", "ftp://soundcloud.com/a", "not a url",
                           "https://notsoundcloud.com/a"}) {
    EXPECT_EQ(ytdlp_download_page_audio(page, audio_cache_dir() / "p.tmp").error(), "Некорректная ссылка на трек")
        << page;
  }
  // The count is unchanged: a refused link never starts the program.
  EXPECT_EQ(tool.calls().size(), runs);
}

}  // namespace
}  // namespace desktop
