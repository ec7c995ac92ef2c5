/*
 * Checks how a playback session survives a restart, along the whole path of its data.
 * build_session_snapshot turns the engine's parts into a Snapshot, the serializer turns that into
 * a JSON document and back, and a SessionWriter stores the document as the single row of an SQLite
 * table, from which open_session_store restores it. Writes run on a thread of their own and report
 * through completions, so the tests wait on futures before they read the row. The last tests tie a
 * command's reply to the outcome of its write.
 */
#include "audio_engine/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "../../base/tests/temp_dir.hpp"
#include "log_capture.hpp"
#include "base/sqlite.hpp"

namespace audio_engine {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;

// The result of the parse is used unchecked, so the text must be a valid UUID.
base::Uuid id(std::string_view text) { return *base::Uuid::parse(text); }

// Fixed ids, so that expected documents can be spelled out in full.
const base::Uuid kA = id("11111111-1111-4111-8111-111111111111");
const base::Uuid kB = id("22222222-2222-4222-8222-222222222222");
const base::Uuid kC = id("33333333-3333-4333-8333-333333333333");

// Leaves the optional fields empty; tests set them where they matter. The three vibe values are
// exact in binary, so they compare and print without rounding.
Track track(base::Uuid track_id, std::string title) {
  Track t;
  t.id = track_id;
  t.title = std::move(title);
  t.artist = "Artist";
  t.genre = "Rock";
  t.vibe = {0.5f, 0.25f, 0.75f};
  return t;
}

PlaybackSource local(std::string path) { return {PlaybackSource::LocalFile{std::move(path)}}; }

// The position serves as a marker: tests that write several snapshots tell by it which one ended
// up in the row.
Snapshot small_snapshot(std::uint64_t position_ms = 0) {
  Snapshot s;
  s.entries.push_back({track(kA, "One"), local("/music/one.mp3")});
  s.current = kA;
  s.position_ms = position_ms;
  return s;
}


// ---- document ----

TEST(SessionSnapshot, WritesAFixedSnapshotByteForByte) {
  Snapshot s;
  // Given in capitals but expected in lower case, since ids are written in one fixed form.
  s.context_id = id("67E55044-10B1-426F-9247-BB680E5FE0C8");
  // Quote, tab and backslash must be escaped, while the Cyrillic letters stay as plain UTF-8.
  Track a = track(kA, "Звезда \"1\"\t\\");
  a.source_key = "loc-1";
  a.artist = "A\x01";
  // Floats are written in their shortest form: 0.1f must appear as 0.1 and not with the digits it
  // gains as a double, and a whole number keeps its ".0".
  a.vibe = {0.1f, 0.4f, 1.0f};
  Track b = track(kB, "Two");
  b.recording_id = kC;
  b.artwork_url = "https://img.example/b.jpg";
  // One entry for each of three source kinds. The deferred reference is itself JSON text, but it
  // is stored as an ordinary string, so its quotes are escaped and it is not nested as an object.
  s.entries = {
      {a, local("/music/a b.mp3")},
      {b, {PlaybackSource::Deferred{R"({"yt":"x"})", std::nullopt}}},
      {track(kC, "Three"), {PlaybackSource::BufferedFile{"/tmp/c.flac"}}},
  };
  s.current = kA;
  s.queue = {kB, kC};
  // The largest 64-bit value must come out digit for digit. Passing it through a double would
  // round it.
  s.position_ms = std::numeric_limits<std::uint64_t>::max();
  s.volume = 0.75f;
  s.repeat = RepeatMode::Queue;
  s.shuffle = true;

  // Pins the order of the keys as well as the values. Absent optional fields are written as null
  // and the empty history as [], never left out.
  const std::string expected =
      R"({"context_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","queue_original":null,"entries":[)"
      R"({"track":{"recording_id":null,"source_key":"loc-1","id":"11111111-1111-4111-8111-111111111111",)"
      R"("title":"Звезда \"1\"\t\\","artist":"A\u0001","genre":"Rock",)"
      R"("vibe":{"energy":0.1,"darkness":0.4,"vocal_probability":1.0},"artwork_url":null},)"
      R"("source":{"LocalFile":"/music/a b.mp3"}},)"
      R"({"track":{"recording_id":"33333333-3333-4333-8333-333333333333","source_key":null,)"
      R"("id":"22222222-2222-4222-8222-222222222222","title":"Two","artist":"Artist","genre":"Rock",)"
      R"("vibe":{"energy":0.5,"darkness":0.25,"vocal_probability":0.75},"artwork_url":"https://img.example/b.jpg"},)"
      R"("source":{"Deferred":{"reference":"{\"yt\":\"x\"}","cached_path":null}}},)"
      R"({"track":{"recording_id":null,"source_key":null,"id":"33333333-3333-4333-8333-333333333333",)"
      R"("title":"Three","artist":"Artist","genre":"Rock",)"
      R"("vibe":{"energy":0.5,"darkness":0.25,"vocal_probability":0.75},"artwork_url":null},)"
      R"("source":{"BufferedFile":"/tmp/c.flac"}}],)"
      R"("current":"11111111-1111-4111-8111-111111111111",)"
      R"("queue":["22222222-2222-4222-8222-222222222222","33333333-3333-4333-8333-333333333333"],)"
      R"("history":[],"position_ms":18446744073709551615,"volume":0.75,"repeat":"QUEUE","shuffle":true})";
  auto written = serialize_snapshot(s);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, expected);

  auto back = deserialize_snapshot(*written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// The reader accepts more than the writer produces. Whatever form came in, writing the result
// again gives the one fixed form.
TEST(SessionSnapshot, ReadsEveryAcceptedForm) {
  // Keys out of order, unknown keys of every JSON type at every level, absent
  // optional fields, four UUID spellings, an integer volume, white space
  // around the document.
  const std::string doc = " \n{\"shuffle\":false,\"x\":{\"a\":[1,{\"b\":null}]},\"repeat\":\"TRACK\",\"volume\":1,"
                          "\"position_ms\":1500,\"history\":[\"{22222222-2222-4222-8222-222222222222}\"],"
                          "\"queue\":[\"33333333333343338333333333333333\"],"
                          "\"entries\":[{\"source\":{\"Deferred\":{\"reference\":\"r\",\"z\":1}},\"extra\":\"s\","
                          "\"track\":{\"vibe\":{\"vocal_probability\":0,\"q\":true,\"energy\":1,\"darkness\":0.5},"
                          "\"genre\":\"g\",\"artist\":\"a\",\"title\":\"t\",\"n\":-2.5,"
                          "\"id\":\"urn:uuid:11111111-1111-4111-8111-111111111111\"}}]} \t\r\n";
  auto read = deserialize_snapshot(doc);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Three fields that are missing from the document altogether read as empty, just as a null
  // would.
  EXPECT_FALSE(read->context_id.has_value());
  EXPECT_FALSE(read->queue_original.has_value());
  EXPECT_FALSE(read->current.has_value());
  EXPECT_EQ(read->history, std::vector<base::Uuid>{kB});
  EXPECT_EQ(read->queue, std::vector<base::Uuid>{kC});
  EXPECT_EQ(read->position_ms, 1500u);
  EXPECT_EQ(read->volume, 1.0f);
  EXPECT_EQ(read->repeat, RepeatMode::Track);
  ASSERT_EQ(read->entries.size(), 1u);
  const Track& t = read->entries[0].track;
  EXPECT_EQ(t.id, kA);
  EXPECT_FALSE(t.recording_id || t.source_key || t.artwork_url);
  // The keys came in another order in the document, so this shows that values are matched by name
  // and not by place.
  EXPECT_EQ(t.vibe, (VibeProfile{1.0f, 0.5f, 0.0f}));
  EXPECT_EQ(read->entries[0].source, (PlaybackSource{PlaybackSource::Deferred{"r", std::nullopt}}));

  // Written back: every key, in order, nulls for the absent ones.
  EXPECT_EQ(*serialize_snapshot(*read),
            R"({"context_id":null,"queue_original":null,"entries":[{"track":{"recording_id":null,"source_key":null,)"
            R"("id":"11111111-1111-4111-8111-111111111111","title":"t","artist":"a","genre":"g",)"
            R"("vibe":{"energy":1.0,"darkness":0.5,"vocal_probability":0.0},"artwork_url":null},)"
            R"("source":{"Deferred":{"reference":"r","cached_path":null}}}],"current":null,)"
            R"("queue":["33333333-3333-4333-8333-333333333333"],)"
            R"("history":["22222222-2222-4222-8222-222222222222"],"position_ms":1500,"volume":1.0,)"
            R"("repeat":"TRACK","shuffle":false})");
}

// Each case breaks one valid document in one place. Besides the reason, the error must say where
// reading stopped.
TEST(SessionSnapshot, RejectsBadDocumentsWithTheReaderText) {
  // The smallest valid document, with one part replaced per case.
  auto doc = [](std::string entries, std::string tail = R"("position_ms":0,"volume":1.0,"repeat":"OFF","shuffle":false)") {
    // The queue and the history are always present and empty. A case replaces the entries, the
    // tail or both.
    return R"({"entries":)" + entries + R"(,"queue":[],"history":[],)" + tail + "}";
  };
  // One complete track with the given source text put in unquoted, so a case can pass any JSON
  // value there.
  auto entry = [](std::string source) {
    return R"([{"track":{"id":"11111111-1111-4111-8111-111111111111","title":"t","artist":"a","genre":"g",)"
           R"("vibe":{"energy":0.5,"darkness":0.5,"vocal_probability":0.5}},"source":)" +
           source + "}]";
  };
  struct Case {
    std::string document;
    std::string reason;
  };
  // Near misses count as errors: 1500.0 is whole but not an integer, and the names of repeat modes
  // and source kinds are case-sensitive. The id with the parse error has 11 digits in its last
  // group instead of 12. A source with two kinds must fail too, but its empty reason matches any
  // text, so only the failure and its position are checked.
  const Case cases[] = {
      {R"({"history":[],"position_ms":0,"volume":1.0,"repeat":"OFF","shuffle":false})", "missing field `entries`"},
      {R"({"entries":[],"queue":[],"history":[],"history":[],"position_ms":0,"volume":1,"repeat":"OFF","shuffle":false})",
       "duplicate field `history`"},
      {doc("[]", R"("position_ms":1500.0,"volume":1.0,"repeat":"OFF","shuffle":false)"),
       "invalid type: floating point `1500.0`, expected u64"},
      {doc("[]", R"("position_ms":-1,"volume":1.0,"repeat":"OFF","shuffle":false)"),
       "invalid value: integer `-1`, expected u64"},
      {doc("[]", R"("position_ms":0,"volume":1.0,"repeat":"off","shuffle":false)"),
       "unknown variant `off`, expected one of `OFF`, `TRACK`, `QUEUE`"},
      {doc("[]", R"("position_ms":0,"volume":null,"repeat":"OFF","shuffle":false)"),
       "invalid type: null, expected f32"},
      {doc(entry(R"("LocalFile")")), "invalid type: unit variant, expected newtype variant"},
      {doc(entry(R"({"localfile":"/a.mp3"})")),
       "unknown variant `localfile`, expected one of `LocalFile`, `Deferred`, `HttpUrl`, `HttpBuffered`, "
       "`BufferedFile`, `Live`"},
      {doc(entry(R"({"Deferred":"r"})")),
       R"(invalid type: string "r", expected struct variant PlaybackSource::Deferred)"},
      {doc(entry(R"({"LocalFile":"/a.mp3","Live":"http://x"})")), ""},
      {doc(R"([{"track":{"id":"11111111-1111-4111-8111-11111111111","title":"t"}}])"), "UUID parsing failed: "},
      {doc(R"([{"source":{"Live":"u"},"track":{"title":"t"}}])"), "missing field `id`"},
      {doc("{}"), "invalid type: map, expected a sequence"},
      {"[]", "invalid type: sequence, expected struct Snapshot"},
      {doc("[]") + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_snapshot(c.document);
    ASSERT_FALSE(read.has_value()) << c.document;
    EXPECT_THAT(read.error(), StartsWith(c.reason)) << c.document;
    // None of these documents contains a line break, so the line is 1 throughout. The column is
    // left open.
    EXPECT_THAT(read.error(), HasSubstr(" at line 1 column ")) << c.document;
  }
}

// JSON has no form for NaN, so the writer puts null, which the reader then refuses as a number.
// The serializer alone therefore does not guarantee a readable document, and
// build_session_snapshot has to replace such values beforehand.
TEST(SessionSnapshot, NonFiniteNumbersAreWrittenAsNullAndDoNotReadBack) {
  Snapshot s = small_snapshot();
  s.volume = std::numeric_limits<float>::quiet_NaN();
  auto written = serialize_snapshot(s);
  ASSERT_TRUE(written.has_value());
  EXPECT_THAT(*written, HasSubstr(R"("volume":null)"));
  auto read = deserialize_snapshot(*written);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error(), StartsWith("invalid type: null, expected f32"));
}

// A float ends near 3.4028e38. A number beyond that is valid JSON but would become infinite, so it
// is replaced: 0.5 for the vibe value, 1.0 for the volume. These are the same values that
// build_session_snapshot puts in place of non-finite ones.
TEST(SessionSnapshot, NumbersBeyondTheF32RangeReadAsTheWriterSavesNonFiniteOnes) {
  struct Case {
    // Kept as text because it is pasted into the document as it stands.
    const char* energy;
    const char* volume;
    VibeProfile vibe;
    float expected_volume;
  };
  // -3.5e38 lies just past the limit and is replaced, while 3.4e38 lies just inside it and is
  // kept, however odd it is as an energy. The limit is the range of the type, not what would make
  // sense for the field.
  const Case cases[] = {
      {"1e39", "1e39", {0.5f, 0.25f, 0.0f}, 1.0f},
      {"-1e39", "-3.5e38", {0.5f, 0.25f, 0.0f}, 1.0f},
      {"3.4e38", "0.5", {3.4e38f, 0.25f, 0.0f}, 0.5f},  // large but inside the range: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.energy) + " " + c.volume);
    const std::string doc =
        std::string(R"({"entries":[{"track":{"id":"11111111-1111-4111-8111-111111111111","title":"t","artist":"a",)") +
        R"("genre":"g","vibe":{"energy":)" + c.energy + R"(,"darkness":0.25,"vocal_probability":0}},)" +
        R"("source":{"LocalFile":"/a.mp3"}}],"queue":[],"history":[],"position_ms":0,"volume":)" + c.volume +
        R"(,"repeat":"OFF","shuffle":false})";
    auto read = deserialize_snapshot(doc);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].track.vibe, c.vibe);
    EXPECT_EQ(read->volume, c.expected_volume);
    // What it writes back reads back the same.
    auto again = deserialize_snapshot(*serialize_snapshot(*read));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *read);
  }
}

// The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that is cut off here.
// Such a path makes the whole write fail instead of being stored in an altered form that would
// point to another file. The cached path of a deferred source is held to the same rule.
TEST(SessionSnapshot, PathThatIsNotUtf8FailsTheWrite) {
  for (PlaybackSource source : {local("/music/\xff.mp3"), PlaybackSource{PlaybackSource::BufferedFile{"/\xc3"}},
                                PlaybackSource{PlaybackSource::Deferred{"r", "/cache/\xfe"}}}) {
    Snapshot s = small_snapshot();
    s.entries[0].source = source;
    auto written = serialize_snapshot(s);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
  }
}

// ---- building a snapshot from the engine state ----

struct EngineParts {
  // The five collections a test fills in. They belong to this struct, so it should outlive the
  // SessionParts made from it.
  std::vector<Track> catalog;
  std::unordered_map<base::Uuid, PlaybackSource> sources;
  std::deque<base::Uuid> queue;
  std::vector<base::Uuid> history;
  std::optional<std::vector<base::Uuid>> queue_original;

  // Gives parts with nothing current, no position and kC as the context. Volume, repeat mode,
  // shuffle and loading keep the defaults of SessionParts until a test sets them. Designated
  // initialisers must follow the order in which the fields are declared.
  SessionParts parts() const {
    return SessionParts{.catalog = catalog,
                        .sources = sources,
                        .queue = queue,
                        .history = history,
                        .queue_original = queue_original,
                        .current = std::nullopt,
                        .context_id = kC,
                        .resume_position = std::nullopt,
                        .output_position = std::nullopt};
  }
};

// A track is saved only if it has a source and that source is a local file or a deferred
// reference. The plain HTTP stream and the track without a source are left out of the entries, and
// their ids disappear from the queue and the history as well, so that those lists name only saved
// tracks.
TEST(BuildSessionSnapshot, SavesLocalAndDeferredTracksOnly) {
  const base::Uuid stream = id("44444444-4444-4444-8444-444444444444");
  const base::Uuid orphan = id("55555555-5555-4555-8555-555555555555");
  EngineParts e;
  e.catalog = {track(kA, "local"), track(stream, "stream"), track(kB, "deferred"), track(orphan, "no source")};
  e.sources = {{kA, local("/a.mp3")},
               {stream, {PlaybackSource::HttpUrl{"https://x/s.mp3"}}},
               {kB, {PlaybackSource::Deferred{"ref", std::nullopt}}}};
  e.queue = {stream, kB, orphan, kA};
  e.history = {kA, stream};
  // Neither of these ids is saved, yet the list must come through unchanged. It is the exception
  // to the filtering.
  e.queue_original = std::vector<base::Uuid>{orphan, stream};

  SessionParts parts = e.parts();
  parts.current = stream;
  // 7250.999 ms has to come out as 7250: the part below a millisecond is cut off, not rounded.
  parts.output_position = std::chrono::milliseconds(7250) + std::chrono::microseconds(999);
  parts.volume = 0.3f;
  parts.repeat = RepeatMode::Track;
  parts.shuffle = true;
  Snapshot s = build_session_snapshot(parts);

  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].track.id, kA);
  EXPECT_EQ(s.entries[1].track.id, kB);
  EXPECT_EQ(s.context_id, kC);
  EXPECT_EQ(s.current, std::nullopt) << "a stream is not saved";
  EXPECT_EQ(s.position_ms, 7250u) << "but its position is";
  EXPECT_EQ(s.queue, (std::vector<base::Uuid>{kB, kA}));
  EXPECT_EQ(s.history, (std::vector<base::Uuid>{kA}));
  EXPECT_EQ(s.queue_original, e.queue_original) << "kept unfiltered";
  EXPECT_EQ(s.volume, 0.3f);
  EXPECT_EQ(s.repeat, RepeatMode::Track);
  EXPECT_TRUE(s.shuffle);
}

// A resume position wins over the output's, and without a current track the result is 0 whatever
// else is set. While a track is loading the output's position does not count: with loading on and
// no resume position, an output at 9 ms still gives 0.
TEST(BuildSessionSnapshot, PositionRules) {
  using std::chrono::milliseconds;
  struct Case {
    bool has_current;
    bool loading;
    std::optional<Duration> resume;
    std::optional<Duration> output;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {false, false, milliseconds(5), milliseconds(9), 0},
      {true, true, std::nullopt, milliseconds(9), 0},
      {true, true, milliseconds(5), milliseconds(9), 5},
      {true, false, milliseconds(5), milliseconds(9), 5},
      {true, false, std::nullopt, milliseconds(9), 9},
      {true, false, std::nullopt, std::nullopt, 0},
  };
  // One set of parts serves all cases, since building a snapshot does not depend on an earlier
  // one.
  EngineParts e;
  e.catalog = {track(kA, "a")};
  e.sources = {{kA, local("/a.mp3")}};
  for (const Case& c : cases) {
    SessionParts parts = e.parts();
    if (c.has_current) parts.current = kA;
    parts.loading = c.loading;
    parts.resume_position = c.resume;
    parts.output_position = c.output;
    EXPECT_EQ(build_session_snapshot(parts).position_ms, c.expected)
        << c.has_current << c.loading << c.resume.has_value() << c.output.has_value();
  }
}

// The counterpart to the failing writes above: here the bad values are dealt with before the
// serializer sees them. One broken path must not keep the rest of the session from being saved.
TEST(BuildSessionSnapshot, AlwaysGivesADocumentThatReadsBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EngineParts e;
  Track odd = track(kA, "odd");
  // Only the two non-finite values are replaced, each by 0.5. The third, 0.2, must come through
  // untouched.
  odd.vibe = {nan, -inf, 0.2f};
  e.catalog = {odd, track(kB, "bad path"), track(kC, "bad cache")};
  // Both a broken file path and a broken cache path cost the track its entry.
  e.sources = {{kA, local("/a.mp3")},
               {kB, local("/music/\xff\xfe.mp3")},
               {kC, {PlaybackSource::Deferred{"r", "/cache/\xc3"}}}};
  e.queue = {kB, kA, kC};
  SessionParts parts = e.parts();
  // The current track is one of those dropped, so the snapshot must end up with no current track
  // rather than an id without an entry.
  parts.current = kB;
  parts.volume = inf;

  Snapshot s = build_session_snapshot(parts);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].track.vibe, (VibeProfile{0.5f, 0.5f, 0.2f}));
  EXPECT_EQ(s.volume, 1.0f);
  EXPECT_EQ(s.current, std::nullopt);
  EXPECT_EQ(s.queue, std::vector<base::Uuid>{kA});

  auto written = serialize_snapshot(s);
  ASSERT_TRUE(written.has_value()) << written.error();
  auto back = deserialize_snapshot(*written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// ---- the store ----

struct StoredRow {
  std::int64_t id;
  std::int64_t schema_version;
  std::string payload;
};

// Reads through a connection of its own, so it sees only what the writer has committed. The table
// has to exist; an empty table gives an empty list.
std::vector<StoredRow> rows(const std::filesystem::path& db_path) {
  auto db = base::sqlite::Connection::open(db_path, base::sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db.has_value());
  // The writer may be closing (and checkpointing) its connection right now.
  EXPECT_TRUE(db->set_busy_timeout(std::chrono::seconds(5)).has_value());
  std::vector<StoredRow> out;
  auto st = db->for_each("SELECT id, schema_version, payload FROM playback_session", [&](const base::sqlite::Row& r) {
    out.push_back({r.int64(0), r.int64(1), std::string(r.text(2))});
    return base::ok();
  });
  EXPECT_TRUE(st.has_value()) << st.error();
  return out;
}

// Prepares a file as an earlier run might have left it. It creates the table itself, so it must be
// used on a new file and before open_session_store. A failed ASSERT here leaves only this helper,
// not the test that called it.
void put_row(const std::filesystem::path& db_path, std::int64_t version, std::string_view payload) {
  auto db = base::sqlite::Connection::open(db_path);
  ASSERT_TRUE(db.has_value());
  // The check on the id keeps the table to a single row.
  ASSERT_TRUE(db->exec("CREATE TABLE playback_session (id INTEGER PRIMARY KEY CHECK(id=1), "
                       "schema_version INTEGER NOT NULL, payload TEXT NOT NULL)"));
  ASSERT_TRUE(db->execute("INSERT INTO playback_session VALUES (1, ?1, ?2)", version, payload));
}

// A completion that hands its value to a future. The promise is shared so
// that it outlives a set_value still running on the writer thread.
template <class T>
struct Handoff {
  // Must stay declared ahead of the future, whose initialiser reads it.
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  // The returned function holds its own share of the promise. It may be called only once, because
  // a second set_value would throw.
  auto sender() {
    return [p = promise](T value) { p->set_value(std::move(value)); };
  }
};

// Sends a job and waits for its outcome.
SessionWriteOutcome write(const SessionWriter& writer, Snapshot snapshot) {
  // Returns once the completion has run, so the row can be checked right after it. The queue must
  // have room, as a refused job's completion would leave the wait below without an answer.
  Handoff<SessionWriteOutcome> done;
  auto refused = writer.try_send({std::move(snapshot), done.sender()});
  // try_send hands the job back when it refuses it, so an empty result means it was accepted.
  EXPECT_FALSE(refused.has_value());
  return done.future.get();
}

// A path in directories that do not exist yet must work. Opening creates the table but no row; the
// row appears with the first write.
TEST(SessionStore, FreshFileGetsRowOneAtVersionOne) {
  base::testing::TempDir tmp;
  auto path = tmp / "new/deeper/playback.sqlite3";
  auto store = open_session_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_FALSE(store->restored.has_value());
  EXPECT_TRUE(rows(path).empty());

  ASSERT_TRUE(write(store->writer, small_snapshot(42)).has_value());
  auto stored = rows(path);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, 1);
  EXPECT_EQ(stored[0].schema_version, 1);
  EXPECT_EQ(stored[0].payload, *serialize_snapshot(small_snapshot(42)));

  // The next start restores it.
  auto again = open_session_store(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->restored, small_snapshot(42));
}

// When the row cannot be used, opening fails as a whole. Starting with an empty session instead
// would let the next save overwrite data that a suitable reader could still use.
TEST(SessionStore, RowsItCannotUseAreKeptAndLogged) {
  const std::string good = *serialize_snapshot(small_snapshot(7));
  struct Case {
    std::int64_t version;
    std::string payload;
    std::string error;
  };
  // Only version 1 is read, so the same good payload fails under version 2. With just the entries
  // present, the first missing field in the fixed order is the queue. An empty error text matches
  // anything.
  const Case cases[] = {
      {2, good, "unsupported playback schema; database preserved"},
      {1, good + " x", "trailing characters at line 1 column "},
      {1, R"({"entries":[]})", "missing field `queue` at line 1 column "},
      {-1, good, ""},  // outside 0..4294967295: the database layer's text
  };
  for (const Case& c : cases) {
    base::testing::TempDir tmp;
    auto path = tmp / "playback.sqlite3";
    put_row(path, c.version, c.payload);
    // Created after the row has been put in place, so it catches only what opening the store logs:
    // exactly one line, with the same text as the returned error.
    LogCapture log;
    auto store = open_session_store(path);
    ASSERT_FALSE(store.has_value()) << c.payload;
    EXPECT_THAT(store.error(), StartsWith(c.error));
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("[playback storage] " + store.error()));
    auto stored = rows(path);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].schema_version, c.version);
    EXPECT_EQ(stored[0].payload, c.payload);
  }
}

// White space around the document is accepted, while any other trailing character, like the " x"
// in the test above, makes the row unusable.
TEST(SessionStore, PayloadWithSpaceAroundIsRestored) {
  base::testing::TempDir tmp;
  auto path = tmp / "playback.sqlite3";
  put_row(path, 1, "\n  " + *serialize_snapshot(small_snapshot(3)) + " \r\n");
  auto store = open_session_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(store->restored, small_snapshot(3));
}

// Dropping the last sender must end the writer only after its queue is empty, or the newest saves
// would be lost when the store goes away.
TEST(SessionStore, WritesLandInOrderAndAllQueuedJobsAreWrittenAfterTheLastSender) {
  base::testing::TempDir tmp;
  auto path = tmp / "playback.sqlite3";
  std::mutex mutex;
  std::vector<std::uint64_t> completed;
  Handoff<bool> all_done;
  // Well below the queue's capacity, so no job can be refused even if the writer has not started
  // on the first one.
  constexpr std::uint64_t kJobs = 20;
  {
    auto store = open_session_store(path);
    ASSERT_TRUE(store.has_value()) << store.error();
    for (std::uint64_t i = 1; i <= kJobs; ++i) {
      // The completion refers to locals of this test and runs on the writer thread, so the test
      // has to wait for the last one before it returns.
      auto refused = store->writer.try_send({small_snapshot(i), [&, i, done = all_done.sender()](SessionWriteOutcome o) {
                                               EXPECT_TRUE(o.has_value());
                                               {
                                                 std::lock_guard lock(mutex);
                                                 completed.push_back(i);
                                               }
                                               // The signal comes after the push, so once the wait
                                               // below is over the list can be read without the
                                               // lock.
                                               if (i == kJobs) done(true);
                                             }});
      ASSERT_FALSE(refused.has_value());
    }
  }  // the only sender is gone; the writer still writes every job
  all_done.future.wait();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= kJobs; ++i) expected.push_back(i);
  EXPECT_EQ(completed, expected);
  // Each write replaces the single row, so only the last of the 20 snapshots remains.
  EXPECT_EQ(rows(path).at(0).payload, *serialize_snapshot(small_snapshot(kJobs)));
}

// The program's end: what is queued is still written, the file alone then
// holds the session, and a later save is refused as by an ended writer.
TEST(SessionStore, ClosingForTheEndWritesWhatIsQueuedAndLeavesTheFileWhole) {
  base::testing::TempDir tmp;
  auto path = tmp / "playback.sqlite3";
  auto store = open_session_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  Handoff<SessionWriteOutcome> done;
  ASSERT_FALSE(store->writer.try_send({small_snapshot(5), done.sender()}).has_value());

  // The argument bounds the wait. A single small job needs far less, so it must be finished when
  // the call returns.
  close_session_stores(std::chrono::seconds(60));
  EXPECT_TRUE(done.future.get().has_value());
  // While a write-ahead log exists, part of the data may live only there. Its absence shows that
  // everything has been moved into the main file.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  // The sender still exists, but after the close it must hand jobs back instead of queueing them
  // where nobody would write them.
  EXPECT_TRUE(store->writer.try_send({small_snapshot(6), nullptr}).has_value());

  // Copies the main file only, as a backup would, and expects the full session from it.
  const auto alone = tmp / "copy.sqlite3";
  std::filesystem::copy_file(path, alone);
  auto copy = open_session_store(alone);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy->restored, small_snapshot(5));
}

// A snapshot that cannot be serialized costs only its own save: the sender gets the error, the log
// gets one line, the row keeps snapshot 1, and the writer goes on to take the next job.
TEST(SessionStore, FailedWriteIsLoggedAndTheNextOneSucceeds) {
  base::testing::TempDir tmp;
  auto path = tmp / "playback.sqlite3";
  auto store = open_session_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE(write(store->writer, small_snapshot(1)).has_value());

  Snapshot bad = small_snapshot(2);
  // The snapshot is built by hand with a broken path. One from build_session_snapshot would have
  // left this entry out.
  bad.entries[0].source = local("/\xff.mp3");
  LogCapture log;
  auto failed = write(store->writer, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "path contains invalid UTF-8 characters");
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("[playback storage] path contains invalid UTF-8 characters"));
  EXPECT_EQ(rows(path).at(0).payload, *serialize_snapshot(small_snapshot(1))) << "the row keeps the last write";

  ASSERT_TRUE(write(store->writer, small_snapshot(3)).has_value());
  EXPECT_EQ(rows(path).at(0).payload, *serialize_snapshot(small_snapshot(3)));
}

// The writer is held inside the first job's completion so that the queue
// fills up behind it.
class BlockedWriter {
 public:
  // Returns only when the writer thread is inside the completion. By then this job has left the
  // queue, so the whole capacity is free for the test, and nothing sent afterwards can be written
  // before release().
  explicit BlockedWriter(const SessionWriter& writer) {
    Handoff<bool> entered;
    // A shared future, so the completion keeps its own hold on the gate.
    auto gate = release_.get_future().share();
    auto refused = writer.try_send({small_snapshot(), [inside = entered.sender(), gate](SessionWriteOutcome) {
                                      inside(true);
                                      gate.wait();
                                    }});
    EXPECT_FALSE(refused.has_value());
    entered.future.wait();
  }
  // Also opens the gate when a failed ASSERT leaves the test early. Otherwise the writer thread
  // would wait on it.
  ~BlockedWriter() { release(); }
  void release() {
    // Setting a promise twice throws, and the destructor calls this again after an explicit
    // release, hence the flag.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The job held by the writer does not count against the capacity. The 64 sent after it fill the
// queue, and the next one must be refused at once, without blocking the caller.
TEST(SessionStore, The65thWaitingJobIsRefusedAndCommandsAnswerBusy) {
  base::testing::TempDir tmp;
  // Outlives the store that it comes from, so that resetting it later drops the last sender.
  std::optional<SessionWriter> writer;
  {
    auto store = open_session_store(tmp / "playback.sqlite3");
    ASSERT_TRUE(store.has_value()) << store.error();
    writer = store->writer;
  }
  BlockedWriter blocked(*writer);

  std::vector<Handoff<SessionWriteOutcome>> waiting(kSessionQueueCapacity);
  for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) {
    auto refused = writer->try_send({small_snapshot(i), waiting[i].sender()});
    ASSERT_FALSE(refused.has_value()) << "job " << i;
  }
  auto refused = writer->try_send({small_snapshot(99), nullptr});
  ASSERT_TRUE(refused.has_value());
  // The marker 99 shows that the refused job is returned with its contents, so the caller can
  // still use it.
  EXPECT_EQ(refused->snapshot.position_ms, 99u) << "the job comes back whole";

  std::vector<base::Result<std::string>> replies;
  // The command itself succeeded, but its state cannot be saved. The caller therefore gets an
  // error in place of "ok", and gets it inside this call, because no completion will ever run for
  // it.
  commit_command_result<std::string>(writer, true, small_snapshot(),
                                     [&](base::Result<std::string> r) { replies.push_back(std::move(r)); }, "ok");
  ASSERT_EQ(replies.size(), 1u) << "answered at once";
  EXPECT_EQ(replies[0], base::Result<std::string>(base::fail("Playback storage unavailable or busy")));

  // A periodic save is dropped without a word.
  queue_session_snapshot(*writer, small_snapshot(100));

  // The gate is opened first, then the last sender goes. All 64 waiting jobs must still be
  // written.
  blocked.release();
  writer.reset();
  for (auto& job : waiting) EXPECT_TRUE(job.future.get().has_value()) << "queued jobs are still written";
}

// A success is held back until its snapshot is stored, so that an "ok" means the change would
// survive a restart. Every other outcome is answered at once, without a write.
TEST(CommitCommandResult, WhenRepliesGoOut) {
  base::testing::TempDir tmp;
  auto path = tmp / "playback.sqlite3";
  auto store = open_session_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  std::optional<SessionWriter> writer = store->writer;
  std::optional<SessionWriter> none;
  using Reply = base::Result<std::string>;

  struct Case {
    const char* what;
    // A reference to one of the two optionals above, so the table adds no further sender.
    const std::optional<SessionWriter>& writer;
    bool configured;
    Reply reply;
    Reply expected;
  };
  // An empty writer has two meanings, told apart by the flag. If a store was configured but is
  // unavailable, every reply, even an error, becomes the storage message. If none was configured,
  // replies pass through as they are. With a working store an error also passes straight through,
  // because a failed command has nothing to save.
  const Case immediate[] = {
      {"unavailable store, success", none, true, Reply("ok"), base::fail(std::string(kStorageNotCommitted))},
      {"unavailable store, error", none, true, base::fail("bad"), base::fail(std::string(kStorageNotCommitted))},
      {"no store", none, false, Reply("ok"), Reply("ok")},
      {"no store, error", none, false, base::fail("bad"), base::fail("bad")},
      {"store, error", writer, true, base::fail("no track matched"), base::fail("no track matched")},
  };
  for (const Case& c : immediate) {
    std::vector<Reply> got;
    commit_command_result<std::string>(c.writer, c.configured, small_snapshot(11),
                                       [&](Reply r) { got.push_back(std::move(r)); }, c.reply);
    // Exactly one reply, and it is there as soon as the call returns.
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0], c.expected) << c.what;
  }
  EXPECT_TRUE(rows(path).empty()) << "nothing was written";

  // A success waits for its write.
  BlockedWriter blocked(*writer);
  Handoff<Reply> delivered;
  commit_command_result<std::string>(writer, true, small_snapshot(12), delivered.sender(), Reply("done"));
  // A wait of zero only polls. It cannot pass by luck of timing, since the writer is held and the
  // job behind it cannot have been written.
  EXPECT_EQ(delivered.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "held while the writer is busy";
  blocked.release();
  EXPECT_EQ(delivered.future.get(), Reply("done"));
  // The row already holds position 12 when the reply arrives, so the write came before the answer.
  EXPECT_EQ(rows(path).at(0).payload, *serialize_snapshot(small_snapshot(12)));
}

}  // namespace
}  // namespace audio_engine
