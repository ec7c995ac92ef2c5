// The vibe store's two files: the byte-exact embedding record, the load rules
// of both files, what a stored result writes, and the repairs of damaged files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <fstream>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "desktop/taste/vibe_store.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using audio_engine::VibeProfile;

// Value i is first + i / 2. Such values are exact in a float for the small starts used here, so
// vectors can be compared with ==, and different starts give vectors that differ everywhere.
Embedding filled(float first, std::size_t n = 512) {
  Embedding e(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) e[i] = first + static_cast<float>(i) * 0.5f;
  return e;
}

// An absent file reads as "<missing>", so it cannot be mistaken for an empty one in a comparison.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }
void write(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(base::write_file_atomic(p, bytes)); }

// The names are sorted because a directory is listed in no fixed order. Comparing the full list
// also shows files that should not be there, such as a temporary file left by a write.
std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EmbeddingRecord, IsTheKeyLengthTheKeyAndTheFloatsLittleEndian) {
  const auto record = encode_embedding_record("abc", filled(1.0f));
  // 2 bytes of length, 3 of key and 512 x 4 of floats make 2053.
  ASSERT_EQ(record.size(), 2053u);
  // The length is passed to std::string because the bytes contain a zero, at which a plain literal
  // would end.
  EXPECT_EQ(record.substr(0, 5), std::string("\x03\x00\x61\x62\x63", 5));
  // 1.0f is 0x3F800000, then 1.5f is 0x3FC00000.
  EXPECT_EQ(record.substr(5, 8), std::string("\x00\x00\x80\x3F\x00\x00\xC0\x3F", 8));

  const auto empty_key = encode_embedding_record("", filled(0.0f));
  // An empty key is a valid key: its record is the zero length followed directly by the 2048 bytes
  // of floats.
  EXPECT_EQ(empty_key.size(), 2050u);
  EXPECT_EQ(empty_key.substr(0, 2), std::string("\x00\x00", 2));

  // Only the first 512 values go into a record.
  EXPECT_EQ(encode_embedding_record("k", filled(0.0f, 600)), encode_embedding_record("k", filled(0.0f)));
}

TEST(VibeStore, AbsentFilesStartEmptyAndTheFirstResultCreatesBoth) {
  base::testing::TempDir tmp;
  auto store = VibeStore::load(tmp.path());
  EXPECT_TRUE(store->embeddings().empty());
  EXPECT_EQ(store->vibe("k"), std::nullopt);

  store->store_vibe_result("k", {0.1f, 0.5f, 1.0f}, filled(2.0f));
  EXPECT_EQ(read(tmp.path() / "vibes.json"), R"({"k":[0.1,0.5,1.0]})");
  EXPECT_EQ(read(tmp.path() / "embeddings.bin"), encode_embedding_record("k", filled(2.0f)));
  EXPECT_EQ(folder(tmp.path()), (std::vector<std::string>{"embeddings.bin", "vibes.json"}));

  EXPECT_EQ(store->vibe("k"), (VibeProfile{0.1f, 0.5f, 1.0f}));
  // analysed_vibe answers when the key has both a vibe and an embedding, while vibe() needs the
  // vibe alone.
  EXPECT_EQ(store->analysed_vibe("k"), (VibeProfile{0.1f, 0.5f, 1.0f}));
  EXPECT_EQ(store->embedding("k"), filled(2.0f));

  // Both read back the same on the next start.
  auto again = VibeStore::load(tmp.path());
  EXPECT_EQ(again->vibe("k"), (VibeProfile{0.1f, 0.5f, 1.0f}));
  EXPECT_EQ(again->embedding("k"), filled(2.0f));
}

TEST(VibeStore, VibesAreWrittenInTheShortestFormThatReadsBackTheSameFloat) {
  base::testing::TempDir tmp;
  auto store = VibeStore::load(tmp.path());
  // These values would show a detour through double: 0.68997f widened to a double prints with many
  // more digits. The small one checks the exponent form.
  const VibeProfile v{0.68997f, 1e-7f, 0.3333333f};
  store->store_vibe_result("ключ \"q\"", v, filled(0.0f));
  // The quotes in the key are escaped, while the Cyrillic letters are written as plain UTF-8.
  EXPECT_EQ(read(tmp.path() / "vibes.json"), R"({"ключ \"q\"":[0.68997,1e-7,0.3333333]})");
  EXPECT_EQ(VibeStore::load(tmp.path())->vibe("ключ \"q\""), v);
}

TEST(VibeStore, AKeyAnalysedTwiceKeepsItsFirstRecord) {
  base::testing::TempDir tmp;
  auto store = VibeStore::load(tmp.path());
  store->store_vibe_result("k", {0.1f, 0.1f, 0.1f}, filled(1.0f));
  // Two analyses of one key that ran at once.
  store->store_vibe_result("k", {0.9f, 0.9f, 0.9f}, filled(3.0f));
  // The file still holds one record, and the lines below show that the second vibe was dropped
  // too. The vibe and the embedding of a key thus come from the same analysis.
  EXPECT_EQ(read(tmp.path() / "embeddings.bin"), encode_embedding_record("k", filled(1.0f)));
  EXPECT_EQ(store->embedding("k"), filled(1.0f));
  EXPECT_EQ(store->vibe("k"), (VibeProfile{0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(VibeStore::load(tmp.path())->embedding("k"), filled(1.0f));

  // An embedding kept from a run killed before its vibe was written: the
  // next analysis fills in the vibe and keeps the embedding.
  base::testing::TempDir killed;
  write(killed.path() / "embeddings.bin", encode_embedding_record("k", filled(1.0f)));
  auto restarted = VibeStore::load(killed.path());
  // Without a vibe the key counts as not analysed, so the next analysis does not stop at the
  // stored embedding.
  EXPECT_EQ(restarted->analysed_vibe("k"), std::nullopt);
  restarted->store_vibe_result("k", {0.4f, 0.5f, 0.6f}, filled(3.0f));
  EXPECT_EQ(restarted->analysed_vibe("k"), (VibeProfile{0.4f, 0.5f, 0.6f}));
  EXPECT_EQ(restarted->embedding("k"), filled(1.0f));
  // No second record was appended for the embedding that was already there.
  EXPECT_EQ(read(killed.path() / "embeddings.bin"), encode_embedding_record("k", filled(1.0f)));
  EXPECT_EQ(VibeStore::load(killed.path())->analysed_vibe("k"), (VibeProfile{0.4f, 0.5f, 0.6f}));

  // An embedding of another length stores the vibe only.
  store->store_vibe_result("short", {0.2f, 0.2f, 0.2f}, filled(1.0f, 511));
  // 2051 bytes are the one record of "k"; the 511 values of "short" added nothing.
  EXPECT_EQ(fs::file_size(tmp.path() / "embeddings.bin"), 2051u);
  EXPECT_EQ(store->embedding("short"), std::nullopt);
  EXPECT_EQ(store->analysed_vibe("short"), std::nullopt);
  EXPECT_EQ(store->vibe("short"), (VibeProfile{0.2f, 0.2f, 0.2f}));
}

TEST(VibeStore, AnImportRewritesTheVibesFileOncePerIntervalAndOnceMoreAtTheEnd) {
  base::testing::TempDir tmp;
  // Time moves only through advance(), so however long the loop below takes, it stays within one
  // interval.
  base::ManualClock clock;
  auto store = VibeStore::load(tmp.path(), clock);
  const fs::path vibes = tmp.path() / "vibes.json";
  store->store_vibe_result("k0", {0.5f, 0.5f, 0.5f}, filled(0.0f));
  EXPECT_EQ(read(vibes), R"({"k0":[0.5,0.5,0.5]})");
  // 999 more analyses within one interval leave the first rewrite standing.
  for (int i = 1; i < 1000; ++i) store->store_vibe_result("k" + std::to_string(i), {0.5f, 0.5f, 0.5f}, filled(0.0f));
  EXPECT_EQ(read(vibes), R"({"k0":[0.5,0.5,0.5]})");
  EXPECT_EQ(store->vibe("k999"), (VibeProfile{0.5f, 0.5f, 0.5f}));

  // The next store after the interval writes everything.
  clock.advance(kVibesWriteInterval);
  store->store_vibe_result("k1000", {0.5f, 0.5f, 0.5f}, filled(0.0f));
  // k0 to k1000 are 1001 keys. A second store loaded from the same folder sees what is on disk,
  // not what the first one holds in memory.
  EXPECT_EQ(VibeStore::load(tmp.path(), clock)->embeddings().size(), 1001u);
  auto written = base::json::parse(read(vibes));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->as_object()->size(), 1001u);

  // What came since is written by the flush at quit, and only then.
  store->store_vibe_result("last", {0.5f, 0.5f, 0.5f}, filled(0.0f));
  EXPECT_EQ(VibeStore::load(tmp.path(), clock)->vibe("last"), std::nullopt);
  store->flush();
  EXPECT_EQ(VibeStore::load(tmp.path(), clock)->vibe("last"), (VibeProfile{0.5f, 0.5f, 0.5f}));
}

TEST(VibeStore, AKeyTooLongForTheLengthFieldWritesNoRecord) {
  base::testing::TempDir tmp;
  auto store = VibeStore::load(tmp.path());
  // 65535 is the largest number the 2-byte length field can hold. A length of 65536 would be cut
  // to 0 there, and the loader would then read the key's bytes as floats.
  const std::string longest(65535, 'a'), too_long(65536, 'b');
  store->store_vibe_result(longest, {0.5f, 0.5f, 0.5f}, filled(1.0f));
  store->store_vibe_result(too_long, {0.5f, 0.5f, 0.5f}, filled(2.0f));
  EXPECT_EQ(fs::file_size(tmp.path() / "embeddings.bin"), 2050u + 65535u);
  // This run keeps it; the next start knows its vibe only.
  EXPECT_EQ(store->embedding(too_long), filled(2.0f));
  // The second vibe may still be waiting for the write interval; the flush puts it in the file
  // before the next load.
  store->flush();
  auto again = VibeStore::load(tmp.path());
  EXPECT_EQ(again->embedding(longest), filled(1.0f));
  EXPECT_EQ(again->embedding(too_long), std::nullopt);
  EXPECT_EQ(again->vibe(too_long), (VibeProfile{0.5f, 0.5f, 0.5f}));
}

TEST(VibeStore, EmbeddingsLoadUpToTheFirstDamageAndTheFileIsCutBackThere) {
  const auto a = encode_embedding_record("a", filled(1.0f));
  const auto b = encode_embedding_record("b", filled(2.0f));
  // The same key as `a` with other values, to show which of two records counts. In the case with
  // the bad key it comes last, and "a" keeps its first value there because loading has already
  // stopped.
  const auto a2 = encode_embedding_record("a", filled(5.0f));
  const auto bad_key = encode_embedding_record("\xff\xfe", filled(3.0f));
  struct Case {
    std::string label;
    std::string bytes;
    std::map<std::string, Embedding> loaded;
    std::size_t kept;  // bytes left in the file
  };
  // With 1-byte keys a record has 2051 bytes. When a key occurs twice the later record wins, but
  // both stay in the file, hence 3 x 2051. A record cut short, a lone byte or a key that is not
  // UTF-8 ends the load, and the file keeps what came before it.
  const Case cases[] = {
      {"two records of one key", a + b + a2, {{"a", filled(5.0f)}, {"b", filled(2.0f)}}, 3 * 2051},
      {"ends inside a record", a + b + a.substr(0, 700), {{"a", filled(1.0f)}, {"b", filled(2.0f)}}, 2 * 2051},
      {"a lone byte at the end", a + "\x01", {{"a", filled(1.0f)}}, 2051},
      {"third key not UTF-8", a + b + bad_key + a2, {{"a", filled(1.0f)}, {"b", filled(2.0f)}}, 2 * 2051},
      {"empty key", encode_embedding_record("", filled(4.0f)), {{"", filled(4.0f)}}, 2050},
      {"empty file", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::testing::TempDir tmp;
    write(tmp.path() / "embeddings.bin", c.bytes);
    auto store = VibeStore::load(tmp.path());
    auto got = store->embeddings();
    const std::map<std::string, Embedding> sorted(got.begin(), got.end());
    EXPECT_EQ(sorted, c.loaded);
    // The cut matters for what comes next: a record appended behind damaged bytes would be out of
    // reach for a loader that stops at the damage.
    EXPECT_EQ(fs::file_size(tmp.path() / "embeddings.bin"), c.kept);

    // A result stored after the repair is found by the next start.
    store->store_vibe_result("new", {0.5f, 0.5f, 0.5f}, filled(9.0f));
    EXPECT_EQ(VibeStore::load(tmp.path())->embedding("new"), filled(9.0f));
  }
}

TEST(VibeStore, AVibesFileWithAnyFaultLoadsNothingAndIsKeptAside) {
  struct Case {
    std::string text;
    std::map<std::string, VibeProfile> loaded;  // empty: refused
  };
  // One bad entry refuses the whole file, including the good "a" beside it. Whole numbers are
  // accepted, and of two equal keys the later one counts. 1e39 is valid JSON but beyond the
  // largest float, about 3.4e38, so it is refused as well.
  const Case cases[] = {
      {R"({"a":[0.1,0.2,0.3],"b":[1,0,0.5]})", {{"a", {0.1f, 0.2f, 0.3f}}, {"b", {1, 0, 0.5f}}}},
      {" \n{ \"a\" : [ 0.1 , 0.2 , 0.3 ] }\n", {{"a", {0.1f, 0.2f, 0.3f}}}},
      {R"({"a":[0.1,0.2,0.3],"a":[0.7,0.8,0.9]})", {{"a", {0.7f, 0.8f, 0.9f}}}},
      {"{}", {}},
      {R"({"a":[0.1,0.2,0.3],"b":[0.1,0.2]})", {}},
      {R"({"a":[0.1,0.2,0.3],"b":null})", {}},
      {R"({"a":[0.1,0.2,0.3],"b":[0.1,0.2,"x"]})", {}},
      {R"({"a":[0.1,0.2,0.3],"b":[0.1,0.2,0.3,0.4]})", {}},
      {R"({"a":[0.1,0.2,0.3]} x)", {}},
      {R"({"a":[0.1,0.2,0.3])", {}},
      {R"({"a":[0.1,0.2,1e39]})", {}},
      {"[]", {}},
      {"null", {}},
      {"", {}},
  };
  // The clock counts milliseconds, and the suffix of the kept file is in whole seconds:
  // 1700000000500 becomes 1700000000.
  const base::ManualClock clock(1'700'000'000'500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::testing::TempDir tmp;
    write(tmp.path() / "vibes.json", c.text);
    base::testing::LogCapture log;
    auto store = VibeStore::load(tmp.path(), clock);
    std::map<std::string, VibeProfile> got;
    for (const auto& key : {"a", "b"})
      if (auto v = store->vibe(key)) got.emplace(key, *v);
    EXPECT_EQ(got, c.loaded);

    // "{}" also loads nothing, but it is a valid empty file and stays where it is.
    const bool refused = c.loaded.empty() && c.text != "{}";
    if (refused) {
      EXPECT_EQ(folder(tmp.path()), std::vector<std::string>{"vibes.json.bad-1700000000"});
      EXPECT_EQ(read(tmp.path() / "vibes.json.bad-1700000000"), c.text);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0],
                  ::testing::StartsWith("[vibe] " + (tmp.path() / "vibes.json").string() + " could not be read ("));
    } else {
      EXPECT_EQ(folder(tmp.path()), std::vector<std::string>{"vibes.json"});
      EXPECT_TRUE(log.lines().empty());
    }
    // The first result then writes a new file; the kept one stays as it was.
    store->store_vibe_result("c", {0.5f, 0.5f, 0.5f}, filled(0.0f));
    if (refused) {
      // The new file holds "c" alone: nothing is carried over from the refused file, not even its
      // readable entries.
      EXPECT_EQ(read(tmp.path() / "vibes.json"), R"({"c":[0.5,0.5,0.5]})");
      EXPECT_EQ(read(tmp.path() / "vibes.json.bad-1700000000"), c.text);
    }
  }
}

TEST(VibeStore, FilesThatAreNoRegularFilesOfItsOwnAreMovedAsideNeverFollowed) {
  base::testing::TempDir tmp, user;
  const base::ManualClock clock(1'700'000'000'500);
  // Links to files of the user's, whose bytes are no records and no vibes.
  const fs::path mine = user.path() / "notes.txt", theirs = user.path() / "list.json";
  write(mine, "my own notes");
  // This one would load as a valid vibes file. That "a" is unknown below therefore shows that the
  // link was not followed, whatever its target holds.
  write(theirs, R"({"a":[0.1,0.2,0.3]})");
  fs::create_symlink(mine, tmp.path() / "embeddings.bin");
  fs::create_symlink(theirs, tmp.path() / "vibes.json");
  base::testing::LogCapture log;
  auto store = VibeStore::load(tmp.path(), clock);
  EXPECT_TRUE(store->embeddings().empty());
  EXPECT_EQ(store->vibe("a"), std::nullopt);
  EXPECT_EQ(folder(tmp.path()), (std::vector<std::string>{"embeddings.bin.bad-1700000000", "vibes.json.bad-1700000000"}));
  // The link itself was renamed and is still a link; its target was not moved or copied.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "embeddings.bin.bad-1700000000"));
  EXPECT_EQ(log.lines().size(), 2u);

  // What is stored goes into files of the store's own.
  store->store_vibe_result("k", {0.5f, 0.5f, 0.5f}, filled(1.0f));
  EXPECT_EQ(read(tmp.path() / "embeddings.bin"), encode_embedding_record("k", filled(1.0f)));
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "embeddings.bin"));
  EXPECT_EQ(read(mine), "my own notes");
  EXPECT_EQ(read(theirs), R"({"a":[0.1,0.2,0.3]})");

  // A FIFO in their place holds no load.
  base::testing::TempDir fifos;
  // Opening a FIFO for reading normally blocks until a writer comes. There is none here, so a load
  // that simply opened the file would hang the test.
  ASSERT_EQ(::mkfifo((fifos.path() / "embeddings.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((fifos.path() / "vibes.json").c_str(), 0600), 0);
  auto fresh = VibeStore::load(fifos.path(), clock);
  fresh->store_vibe_result("k", {0.5f, 0.5f, 0.5f}, filled(1.0f));
  // The record is found by a second load, so it went to a regular file that took the place of the
  // FIFO.
  EXPECT_EQ(VibeStore::load(fifos.path(), clock)->embedding("k"), filled(1.0f));
}

TEST(VibeStore, WriteFailuresLeaveTheNewValuesInMemory) {
  base::testing::TempDir tmp;
  // Both writes fail because the parent folder is missing. The store does not create it, as the
  // last check shows, and the results remain usable for this run.
  auto store = VibeStore::load(tmp.path() / "gone");  // a folder that does not exist
  store->store_vibe_result("k", {0.3f, 0.3f, 0.3f}, filled(1.0f));
  EXPECT_EQ(store->vibe("k"), (VibeProfile{0.3f, 0.3f, 0.3f}));
  EXPECT_EQ(store->embedding("k"), filled(1.0f));
  EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
}

}  // namespace
}  // namespace desktop
