/*
 * Exercises the import code in layers: building and reading track records, sorting tracks into
 * folders by artist, storing jobs as rows, copying found keys into a job's playlist, and finding
 * and importing list files. The store tests share one fixture that creates jobs and reads them
 * back through the same app state; the scan tests extend it with files of chosen ages. Their test
 * clock stands still until a test advances it, so creation times and file ages are exact. The
 * Downloads lookup through the environment is the exception and goes by the system clock. Errors
 * are compared as text through err, which gives "ok" for success.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/imports/import_sources.hpp"
#include "desktop/imports/vk_import.hpp"
#include "desktop/library/library_store.hpp"
#include "desktop/library/playlists.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::write_file;

// ---- records ----

TEST(ImportRecords, NewTracksAndSummaries) {
  // The position is counted from zero and stored from one, so 2 becomes 3. An artist of blanks and
  // tabs gets the placeholder, while an empty title stays empty.
  ImportTrack third = new_import_track(2, " \t ", "");
  EXPECT_EQ(third.index, 3u);
  EXPECT_EQ(third.artist, "Неизвестный исполнитель");
  EXPECT_EQ(third.title, "");
  EXPECT_EQ(third.status, ImportStatus::Pending);
  EXPECT_EQ(third.folder, "Разное");
  // Trimming only decides whether the artist is blank; a real name keeps its outer spaces.
  EXPECT_EQ(new_import_track(0, "  Band  ", "T").artist, "  Band  ");
  // Unset key, thumbnail and error are written as null, but an unset source_identity leaves no
  // trace in the text. The whole string is compared, so a change in field order fails here too.
  EXPECT_EQ(base::json::to_string(third),
            R"({"index":3,"artist":"Неизвестный исполнитель","title":"","status":"pending","key":null,)"
            R"("thumbnail":null,"duration_secs":0,"error":null,"folder":"Разное"})");

  // In the job, 9 is the creation time and 2 the folder minimum. The summary carries over only the
  // 9, after zero counts for total, ready, failed and folders.
  ImportList job{"7", "n", 9, 2, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(summarize_import_job(job, false), (ImportSummary{"7", "n", 0, 0, 0, 0, 9, false}));
  const ImportStatus statuses[] = {ImportStatus::Pending, ImportStatus::Working, ImportStatus::Ready,
                                   ImportStatus::Ready, ImportStatus::Failed};
  // Folders are counted by exact spelling: "Rock" three times, "rock" and "Разное · A" make 3. Of
  // the five statuses two are Ready and one is Failed; Pending and Working show up only in the
  // total.
  const char* folders[] = {"Rock", "rock", "Rock", "Разное · A", "Rock"};
  for (std::size_t i = 0; i < 5; ++i) {
    job.tracks.push_back(new_import_track(i, "a", "t"));
    job.tracks.back().status = statuses[i];
    job.tracks.back().folder = folders[i];
  }
  EXPECT_EQ(base::json::to_string(summarize_import_job(job, true)),
            R"({"id":"7","name":"n","total":5,"ready":2,"failed":1,"folders":3,"created_at":9,"running":true})");
}

TEST(ImportRecords, ReaderErrors) {
  // Left without its closing brace, which the "ok" case below adds. It also omits key, thumbnail
  // and error, so that case proves they may be absent, and that an unknown field such as "later"
  // is ignored.
  const std::string track = R"({"index":1,"artist":"a","title":"t","status":"pending","duration_secs":0,"folder":"f")";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"1","name":"n","created_at":1,"min_folder_tracks":2})", "missing field `tracks`"},
      {R"({"id":"1","name":"n","created_at":1,"min_folder_tracks":2,"tracks":[)" + track + "}],\"later\":[1]}", "ok"},
      {R"({"id":"1","name":"n","created_at":1,"min_folder_tracks":2,"tracks":[{"index":1,"artist":"a","title":"t","status":"pending","folder":"f"}]})",
       "missing field `duration_secs`"},
      {R"({"id":"1","name":"n","created_at":1,"min_folder_tracks":2,"tracks":[{"index":1,"artist":"a","title":"t","status":"done","duration_secs":0,"folder":"f"}]})",
       "unknown variant `done`, expected one of `pending`, `working`, `ready`, `failed`"},
      {R"({"id":"1","name":"n","created_at":-1,"min_folder_tracks":2,"tracks":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"1","name":"n","created_at":1.5,"min_folder_tracks":2,"tracks":[]})",
       "invalid type: floating point `1.5`, expected u64"},
  };
  // The text must parse as JSON first, so that the expected message can only come from the typed
  // read. Note the two kinds of bad number: -1 is an invalid value, 1.5 an invalid type.
  for (const auto& [text, expected] : cases) {
    auto value = base::json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(err(base::json::from_value<ImportList>(*value)), expected) << text;
  }
}

// ---- folders ----

TEST(ImportFolders, PrimaryArtist) {
  // A separator counts only when set off from the names: "A x B" is cut but "Max" is not, "A / B"
  // is cut but "AC/DC" is not. An opening bracket before feat. or ft. goes as well. With nothing
  // in front of the separator there is no first artist to take, so the whole text is kept,
  // trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"A feat. B", "A"},      {"A FEAT. B", "A"},     {"A & B", "A"},          {"A x B", "A"},
      {"A × B", "A"},          {"A, B", "A"},          {"A и B", "A"},          {"A vs B", "A"},
      {"A vs. B", "A"},        {"A / B", "A"},         {"A при уч. B", "A"},    {"A featuring B", "A"},
      {"A(feat. B)", "A"},     {"A ( feat. B)", "A"},  {"AC/DC", "AC/DC"},      {"Max", "Max"},
      {" feat. B", "feat. B"}, {"A ft B", "A"},        {"A [ft. B]", "A"},      {"& B", "& B"},
      {"A , B", "A"},
      // Lower-casing "İ" adds a byte: positions no longer carry over, the whole artist counts.
      {"İ & B", "İ & B"},
  };
  for (const auto& [artist, expected] : cases) EXPECT_EQ(primary_artist(artist), expected) << artist;
}

// Gives all tracks the same title, so that the artist alone decides the folder, and returns the
// folders in the order of the artists passed in.
std::vector<std::string> folders_of(const std::vector<std::string>& artists, std::uint64_t threshold) {
  std::vector<ImportTrack> tracks;
  for (std::size_t i = 0; i < artists.size(); ++i) tracks.push_back(new_import_track(i, artists[i], "t"));
  regroup_import_folders(tracks, threshold);
  std::vector<std::string> out;
  for (const ImportTrack& t : tracks) out.push_back(t.folder);
  return out;
}

TEST(ImportFolders, Grouping) {
  using F = std::vector<std::string>;
  // The guest is cut off first, so "Band feat. Guest" and "Band" count as 2 tracks and reach the
  // threshold. "Solo" has 1 and falls into the shared folder for its first letter.
  EXPECT_EQ(folders_of({"Band feat. Guest", "Band", "Solo"}, 2), (F{"Band", "Band", "Разное · S"}));
  // One group for spellings that fold alike; the more frequent, else the first by bytes.
  EXPECT_EQ(folders_of({"band!", "Band", "band!"}, 2), (F{"band!", "band!", "band!"}));
  // One track each, so bytes decide: "B" is 0x42 and "b" is 0x62, which makes "Band!" the folder
  // name for both.
  EXPECT_EQ(folders_of({"band", "Band!"}, 2), (F{"Band!", "Band!"}));
  // Digits and punctuation share the "#" folder. Other alphabets and accented letters keep their
  // own letter, in upper case.
  EXPECT_EQ(folders_of({"7 Seconds", "...", "ёж", "émile"}, 2), (F{"Разное · #", "Разное · #", "Разное · Ё", "Разное · É"}));
  // Even at threshold 1, where one track earns a named artist a folder, blank artists stay
  // together. The placeholder name counts as blank, so a stored track lands in the same folder
  // when regrouped.
  EXPECT_EQ(folders_of({"", " ", "Неизвестный исполнитель"}, 1),
            (F{"Разное · без исполнителя", "Разное · без исполнителя", "Разное · без исполнителя"}));
  // A threshold of 0 gives the same folders as 1.
  EXPECT_EQ(folders_of({"A", "B"}, 0), (F{"A", "B"}));
  EXPECT_EQ(folders_of({"A", "B"}, 1), (F{"A", "B"}));
  EXPECT_EQ(folders_of({"ßand"}, 2), (F{"Разное · S"}));  // the first character of the upper-case mapping
  EXPECT_EQ(folders_of({}, 2), F{});
}

// ---- the store ----

class ImportStore : public testing::StoresTest {
 protected:
  // Makes a job with a folder minimum of 2. It checks with EXPECT because a gtest ASSERT returns
  // without a value and cannot stand in a function that returns one; after a failure the test goes
  // on with an empty summary.
  ImportSummary create(std::string name, std::vector<ArtistTitle> pairs, std::optional<std::string> source = {}) {
    auto made = create_import_job(app(), std::move(name), pairs, std::move(source), 2, library());
    EXPECT_TRUE(made) << made.error();
    return made ? *made : ImportSummary{};
  }
  // Reads the job back through the app by id, so callers see what was stored and not the object
  // they saved. A failed lookup is recorded and gives a job without tracks.
  ImportList job(const std::string& id) {
    auto found = find_import_job(app(), id);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : ImportList{};
  }
  // Looks at the playlists in memory, not at their rows. The lock is held only while the reference
  // is taken, and the reference lasts until the playlists vector is changed.
  Playlist& cached_playlist(std::size_t i) { return (*store_of(playlists_)->lock())->playlists.at(i); }
  // Changes the cache and saves it under one lock, so both agree before a test starts. A failed
  // ASSERT leaves only this helper; the calling test carries on.
  void add_playlist(Playlist playlist) {
    auto guard = lock_playlists(playlists_);
    ASSERT_TRUE(guard);
    (*guard)->playlists.push_back(std::move(playlist));
    ASSERT_EQ(err(save_playlists(**guard)), "ok");
  }
  // Registry of running jobs by id. No run is started here: tests put flags in by hand to make a
  // job look as if it were running.
  ImportJobs jobs_;
};

TEST_F(ImportStore, CreatedJobsAreStoredListedAndFound) {
  EXPECT_EQ(err(vk_list(app(), jobs_)), "ok");
  // Two tracks by "A" reach the minimum of 2 and form one folder, the blank artist forms the
  // other, hence 2 folders for 3 tracks.
  const ImportSummary first = create("One", {{"A", "1"}, {"A", "2"}, {"", "3"}});
  EXPECT_EQ(first.total, 3u);
  EXPECT_EQ(first.folders, 2u);
  EXPECT_FALSE(first.running);
  // Creation times are kept in seconds, so a step of whole seconds is needed to make the second
  // job newer.
  clock_.advance(std::chrono::seconds(5));
  const ImportSummary second = create("Two", {}, "/x/list.txt");
  EXPECT_EQ(second.folders, 0u);
  // Two jobs made within one clock reading still get their own ids, in order.
  EXPECT_LT(std::stoull(first.id), std::stoull(second.id));

  auto listed = vk_list(app(), jobs_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);  // newest first
  (*jobs_.running.lock())->emplace(first.id, std::make_shared<ImportRunFlags>());
  // Whether a job runs is not part of its row: the listing looks the id up in the registry each
  // time, so an added entry shows at once.
  listed = vk_list(app(), jobs_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[1].running);
  EXPECT_FALSE((*listed)[0].running);

  ImportList stored = job(first.id);
  EXPECT_EQ(stored.name, "One");
  EXPECT_EQ(stored.min_folder_tracks, 2u);
  // The clock reading from before the five second step, in seconds.
  EXPECT_EQ(stored.created_at, 1'700'000'000u);
  EXPECT_EQ(stored.tracks[2].folder, "Разное · без исполнителя");
  EXPECT_EQ(job(second.id).source, "/x/list.txt");
  // A well-formed id without a row and a malformed id have different errors. The bad ids below
  // cover the empty text, a dash, a space, non-Latin letters, a dot and a slash.
  EXPECT_EQ(err(find_import_job(app(), "123")), "импорт не найден");
  for (const char* bad : {"", "1-2", "a b", "импорт", "1.2", "a/b"})
    EXPECT_EQ(err(find_import_job(app(), bad)), "некорректный идентификатор импорта") << bad;
}

TEST_F(ImportStore, JobsMadeWithinOneClockReadingKeepTheirOwnIds) {
  // The clock stands still: each job below is made at the same nanosecond.
  auto pasted = import_from_text(app(), "Rock\n---\nA - 1\nPop\n---\nB - 2\nJazz\n---\nC - 3\n", std::nullopt,
                                 library());
  // Each underlined heading starts its own job, so one call makes three. The fourth comes from a
  // separate call, which shows that ids stay apart between calls as well.
  ASSERT_TRUE(pasted) << pasted.error();
  std::vector<ImportSummary> made = *pasted;
  made.push_back(create("More", {{"D", "4"}}));
  ASSERT_EQ(made.size(), 4u);
  // An id is a number no lower than the clock reading in nanoseconds. With the clock fixed at N,
  // ids such as N, N+1, N+2 and N+3 pass, while N given twice fails the strict comparison below.
  const std::uint64_t now_ns = static_cast<std::uint64_t>(clock_.now_unix_ns());
  for (std::size_t i = 0; i < made.size(); ++i) {
    ASSERT_TRUE(is_valid_import_id(made[i].id)) << made[i].id;
    const std::uint64_t id = std::stoull(made[i].id);
    EXPECT_GE(id, now_ns);
    if (i > 0) EXPECT_LT(std::stoull(made[i - 1].id), id) << "job " << i;
  }
  // None replaced another in the store.
  auto listed = vk_list(app(), jobs_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), made.size());
  const char* names[] = {"Rock", "Pop", "Jazz", "More"};
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(job(made[i].id).name, names[i]);
}

TEST_F(ImportStore, EqualTimesKeepStoredOrder) {
  ImportList a{"a1", "A", 10, 2, {}, {}, {}};
  ImportList b{"b1", "B", 10, 2, {}, {}, {}};
  ImportList c{"c1", "C", 11, 2, {}, {}, {}};
  // Saved as b, a, c on purpose. The newest, c1, comes first; b1 and a1 tie at 10 and must stay in
  // the order they were saved, where sorting by id or name would put a1 first.
  for (const auto* j : {&b, &a, &c}) ASSERT_EQ(err(save_import_job(app(), *j, library())), "ok");
  auto listed = vk_list(app(), jobs_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "c1");
  EXPECT_EQ((*listed)[1].id, "b1");
  EXPECT_EQ((*listed)[2].id, "a1");
}

TEST_F(ImportStore, SavesKeepTheOrdinalAndDeletesBumpTheRevision) {
  const ImportSummary first = create("One", {{"A", "1"}});
  const ImportSummary second = create("Two", {{"B", "1"}});
  ImportList changed = job(first.id);
  changed.name = "Renamed";
  // Taken after both jobs are created, so the sums below count only the writes this test makes
  // from here on.
  const auto before = revision(kImportsCollection);
  ASSERT_EQ(err(save_import_job(app(), changed, library())), "ok");
  auto stored = rows(kImportsCollection);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].row_key, first.id);
  // Saving an existing job replaces its payload in place. A new ordinal would move it behind the
  // second job and change the order of jobs with equal times.
  EXPECT_EQ(stored[0].ordinal, 0);
  EXPECT_EQ(stored[1].ordinal, 1);
  EXPECT_EQ(stored[0].payload, serialize_import_list(changed));
  EXPECT_EQ(revision(kImportsCollection), before + 1);

  EXPECT_EQ(err(vk_delete(app(), jobs_, "999")), "ok");  // no such row: still a write
  EXPECT_EQ(revision(kImportsCollection), before + 2);
  // The id's form is checked before anything is written, so the revision stays at before + 2.
  EXPECT_EQ(err(vk_delete(app(), jobs_, "9.9")), "некорректный идентификатор импорта");
  EXPECT_EQ(revision(kImportsCollection), before + 2);

  // A running job is told to stop, and marked so that its run does not write it back.
  auto flags = std::make_shared<ImportRunFlags>();
  (*jobs_.running.lock())->emplace(second.id, flags);
  EXPECT_EQ(err(vk_delete(app(), jobs_, second.id)), "ok");
  EXPECT_TRUE(flags->cancel);
  EXPECT_TRUE(flags->deleted);
  // Deleting removes the row and raises the two flags, but leaves the registry entry, so whoever
  // holds the flags can still see them.
  EXPECT_TRUE((*jobs_.running.lock())->contains(second.id));
  EXPECT_EQ(rows(kImportsCollection).size(), 1u);

  // A new job takes the largest ordinal plus one.
  create("Three", {});
  // The row with ordinal 1 was just deleted, which leaves 0 as the largest. The new job therefore
  // gets 1 again: the number comes from the rows present, not from a counter that only grows.
  EXPECT_EQ(rows(kImportsCollection).back().ordinal, 1);
}

TEST_F(ImportStore, RegroupStoresTheMinimumAndTheFolders) {
  const ImportSummary made = create("R", {{"A", "1"}, {"A", "2"}, {"B", "3"}});
  // A minimum of 0 is stored as 1, and with 1 the single track by "B" gets a folder of its own.
  auto regrouped = vk_regroup(app(), made.id, 0, library());
  ASSERT_TRUE(regrouped) << regrouped.error();
  EXPECT_EQ(regrouped->min_folder_tracks, 1u);
  EXPECT_EQ(job(made.id).tracks[2].folder, "B");
  // With a minimum of 3, the two tracks by "A" no longer suffice and move to the folder for the
  // letter.
  regrouped = vk_regroup(app(), made.id, 3, library());
  ASSERT_TRUE(regrouped);
  EXPECT_EQ(job(made.id).min_folder_tracks, 3u);
  EXPECT_EQ(job(made.id).tracks[0].folder, "Разное · A");
}

TEST_F(ImportStore, OneUnreadableRowFailsListingAndLookup) {
  const ImportSummary made = create("Fine", {{"A", "1"}});
  // Written straight into the collection, without the tracks field. The calls below ask for the
  // other, sound job and still fail, since a lookup does not skip a row it cannot read.
  ASSERT_EQ(err(upsert_library_row(data(), kImportsCollection, "broken",
                                   R"({"id":"broken","name":"n","created_at":1,"min_folder_tracks":2})")),
            "ok");
  EXPECT_EQ(err(vk_list(app(), jobs_)), "missing field `tracks`");
  EXPECT_EQ(err(vk_get(app(), made.id)), "missing field `tracks`");
  EXPECT_EQ(err(vk_regroup(app(), made.id, 2, library())), "missing field `tracks`");
  // The unreadable row is still there, so this error also shows that the schema version is checked
  // before the rows are read.
  set_version(1);
  EXPECT_EQ(err(vk_get(app(), made.id)), "Library migration required");
}

TEST_F(ImportStore, AListingFollowsEveryChangeOfTheStoredJobs) {
  // What a listing must answer: the stored jobs read whole, newest first.
  auto listing_of_the_rows = [&] {
    // The yardstick for vk_list: it reads each row in full and summarizes it anew on every call.
    // Passing false for running is right here because this test leaves the registry empty.
    auto stored = load_import_jobs(data());
    EXPECT_TRUE(stored) << stored.error();
    std::vector<ImportSummary> summaries;
    for (const ImportList& j : stored.value_or(std::vector<ImportList>{}))
      summaries.push_back(summarize_import_job(j, false));
    // The sort must be stable, since jobs with equal times are listed in stored order.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const ImportSummary& a, const ImportSummary& b) { return a.created_at > b.created_at; });
    return summaries;
  };
  auto listed = [&] {
    auto summaries = vk_list(app(), jobs_);
    EXPECT_TRUE(summaries) << summaries.error();
    return summaries.value_or(std::vector<ImportSummary>{});
  };
  const ImportSummary first = create("One", {{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(listed(), listing_of_the_rows());

  ImportList progressed = job(first.id);
  // Changes only track statuses: name, time and number of tracks stay, so a listing that reused
  // the earlier counts would be caught.
  progressed.tracks[0].status = ImportStatus::Ready;
  progressed.tracks[1].status = ImportStatus::Failed;
  ASSERT_EQ(err(save_import_job(app(), progressed, library())), "ok");
  clock_.advance(std::chrono::seconds(5));
  const ImportSummary second = create("Two", {{"C", "3"}});
  const auto both = listed();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].ready, 1u);
  EXPECT_EQ(both[1].failed, 1u);
  EXPECT_EQ(both, listing_of_the_rows());

  // Another writer's change of a row, and a row another writer added.
  ImportList renamed = job(second.id);
  renamed.name = "Renamed elsewhere";
  // Goes past save_import_job, so the listing cannot learn of the change from the import code's
  // own saves; it has to notice it in the stored rows.
  ASSERT_EQ(err(upsert_library_row(data(), kImportsCollection, renamed.id, serialize_import_list(renamed))), "ok");
  // Created at second 1, so it sorts last and the renamed job stays in front.
  ImportList added{"77", "Added elsewhere", 1, 2, {}, {}, {}};
  ASSERT_EQ(err(upsert_library_row(data(), kImportsCollection, added.id, serialize_import_list(added))), "ok");
  EXPECT_EQ(listed(), listing_of_the_rows());
  EXPECT_EQ(listed().front().name, "Renamed elsewhere");

  ASSERT_EQ(err(vk_delete(app(), jobs_, first.id)), "ok");
  EXPECT_EQ(listed(), listing_of_the_rows());
  EXPECT_EQ(listed().size(), 2u);

  // This row lacks created_at, min_folder_tracks and tracks; the error names the first of them.
  ASSERT_EQ(err(upsert_library_row(data(), kImportsCollection, "broken", R"({"id":"broken","name":"n"})")), "ok");
  EXPECT_EQ(err(vk_list(app(), jobs_)), "missing field `created_at`");
  // Once the bad row is gone, the listing must work again: the earlier failure may not stick.
  ASSERT_EQ(err(delete_library_row(data(), kImportsCollection, "broken")), "ok");
  EXPECT_EQ(listed(), listing_of_the_rows());
  set_version(1);
  EXPECT_EQ(err(vk_list(app(), jobs_)), "Library migration required");
}

TEST_F(ImportStore, PoisonedRegistry) {
  // Fails while holding the registry's lock, which leaves it poisoned. Listing and deleting both
  // need the registry, so both report the lock instead of going on without it.
  testing::fail_holding(jobs_.running);
  EXPECT_EQ(err(vk_list(app(), jobs_)), "poisoned lock: another task failed inside");
  EXPECT_EQ(err(vk_delete(app(), jobs_, "1")), "poisoned lock: another task failed inside");
}

// ---- the job's playlist ----

PlaylistTrack entry(std::string title, std::string artist, std::optional<std::string> identity = {}) {
  // Leaves key, yt and thumbnail alone, so whatever the sync test finds there later was put in by
  // the sync.
  PlaylistTrack t;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.import_identity = std::move(identity);
  return t;
}

TEST_F(ImportStore, PlaylistFollowsTheJob) {
  ImportList j{"55", "J", 1, 2, {}, {}, {}};
  // The index comes from the size before the push. "Song" and "Song!" by the same artist fold to
  // one identity key, which sets up the duplicate checked below.
  for (auto [artist, title] : {std::pair{"Band", "Song"}, {"Other", "Tune"}, {"Band", "Song!"}, {"Id", "X"}})
    j.tracks.push_back(new_import_track(j.tracks.size(), artist, title));
  j.tracks[3].source_identity = "sp#1";

  Playlist playlist = new_playlist("J", "playlist", library());
  // The playlist belongs to job 55 through its id: "import-" followed by the job's id.
  playlist.id = "import-55";
  playlist.updated_at = 3;
  // Covers the ways to match: by title and artist despite different case, by title and artist
  // alone, and by import identity. The last entry has a fitting title and artist, but its identity
  // takes precedence, so it must stay unmatched.
  playlist.tracks = {entry("Song", "band"), entry("Tune", "Other"), entry("X", "Id", "sp#1"),
                     entry("Song", "Band", "unknown#1")};
  add_playlist(playlist);
  // Read after add_playlist, whose own save also writes this collection.
  const auto playlists_revision = revision(kPlaylistsCollection);

  // Nothing ready: nothing written.
  ASSERT_EQ(err(save_import_job(app(), j, library())), "ok");
  EXPECT_EQ(revision(kPlaylistsCollection), playlists_revision);

  clock_.advance(std::chrono::seconds(100));
  // Only the key is set and the status stays Pending, so it is the key that makes a track count
  // for the playlist.
  j.tracks[0].key = "yt-abc";  // the earlier of two tracks with one identity key counts
  j.tracks[0].thumbnail = "th";
  j.tracks[0].duration_secs = 200;
  j.tracks[2].key = "yt-zzz";
  j.tracks[1].key = "au-77";
  j.tracks[3].key = "yt-id";
  ASSERT_EQ(err(save_import_job(app(), j, library())), "ok");
  // Three entries change, yet the collection is written once.
  EXPECT_EQ(revision(kPlaylistsCollection), playlists_revision + 1);
  const Playlist& synced = cached_playlist(0);
  EXPECT_EQ(synced.tracks[0].key, "yt-abc");
  // The yt field is the key without its "yt-" prefix; a key of another kind, like "au-77" below,
  // leaves it unset.
  EXPECT_EQ(synced.tracks[0].yt, "abc");
  EXPECT_EQ(synced.tracks[0].thumbnail, "th");
  EXPECT_EQ(synced.tracks[0].duration_secs, 200);
  EXPECT_EQ(synced.tracks[1].key, "au-77");
  EXPECT_EQ(synced.tracks[1].yt, std::nullopt);
  EXPECT_EQ(synced.tracks[2].key, "yt-id");
  EXPECT_EQ(synced.tracks[3].key, std::nullopt);  // its identity names no job track
  EXPECT_EQ(synced.updated_at, library().now_secs());

  // Unchanged: no write.
  ASSERT_EQ(err(save_import_job(app(), j, library())), "ok");
  EXPECT_EQ(revision(kPlaylistsCollection), playlists_revision + 1);

  // A failed write puts the cache back; the job row stays written.
  j.tracks[1].key = "au-78";
  // A change to the job itself, which lets the last check tell whether its row was written
  // although the playlist failed.
  j.name = "Later";
  set_version(1);
  EXPECT_EQ(err(save_import_job(app(), j, library())), "Unsupported library schema");
  EXPECT_EQ(cached_playlist(0).tracks[1].key, "au-77");
  // Must come before the lookup, which refuses to read at version 1.
  set_version(2);
  EXPECT_EQ(job("55").name, "Later");
}

TEST_F(ImportStore, PlaylistStoreMissingOrPoisoned) {
  ImportList j{"56", "J", 1, 2, {}, {}, {}};
  Library unset = unset_library();
  // The job row and the playlist are separate steps: without a playlist store the save reports an
  // error, but the job can still be found afterwards.
  EXPECT_EQ(err(save_import_job(app(), j, unset)), "плейлисты недоступны");
  EXPECT_EQ(job("56").name, "J");  // the row is written first
  testing::fail_holding(*store_of(playlists_));
  EXPECT_EQ(err(save_import_job(app(), j, library())), "плейлисты заняты");
}

// ---- VK export files ----

class ExportScan : public ImportStore {
 protected:
  fs::path downloads() const { return dir_.path() / "Downloads"; }
  // A file in the Downloads folder changed `age` ago.
  void file(const std::string& name, const std::string& content, std::chrono::seconds age = std::chrono::hours(1)) {
    // The order matters: writing sets the modification time, so the age has to be set afterwards.
    write_file(downloads() / name, content);
    set_age(downloads() / name, age);
  }
  void set_age(const fs::path& path, std::chrono::seconds age) {
    // Ages are relative to the test clock, not the system's. A negative age gives a time in the
    // future.
    const std::int64_t at = clock_.now_unix_ms() / 1000 - age.count();
    struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Returns the names in the order of the candidates, so comparisons check the sorting as well as
  // the choice.
  std::vector<std::string> found() {
    auto candidates = find_export_candidates(downloads(), data(), clock_);
    EXPECT_TRUE(candidates) << candidates.error();
    std::vector<std::string> names;
    if (candidates)
      for (const auto& c : *candidates) names.push_back(c.file_name);
    return names;
  }
  // Builds n lines that read as tracks; extra adds lines that do not, to shift the share of tracks
  // in the file.
  static std::string tracks(int n, const std::string& extra = "") {
    std::string out;
    for (int i = 0; i < n; ++i) out += "Artist " + std::to_string(i) + " - Title\n";
    return out + extra;
  }
};

TEST_F(ExportScan, NamesSizesAndAges) {
  using Names = std::vector<std::string>;
  fs::create_directories(downloads());
  const std::string five = tracks(5);
  file("a.txt", five, std::chrono::hours(3));
  file("B.TXT", five, std::chrono::hours(2));
  file("c.Txt", five, std::chrono::hours(1));
  file(".txt", five);
  file("d.txt.bak", five);
  file("e.csv", five);
  // Exactly 90 days is already too old, while 89 days still counts.
  file("old.txt", five, std::chrono::seconds(90 * 86400));
  file("fresh.txt", five, std::chrono::seconds(89 * 86400));
  file("future.txt", five, std::chrono::seconds(-3600));
  fs::create_directories(downloads() / "dir.txt");
  fs::create_symlink(downloads() / "a.txt", downloads() / "link.txt");
  // A name that is not UTF-8 is listed with U+FFFD in its place.
  file("bad\xFF.txt", five, std::chrono::minutes(30));
  // The name is fine but the content is not UTF-8, and that alone rules the file out: five tracks
  // and one other line would otherwise be enough, as five-one.txt shows further down.
  file("latin1.txt", tracks(5, "\xE9\n"));
  // Newest first: 30 minutes, then 1, 2 and 3 hours, then 89 days. The extension matches in any
  // case, but needs a name before it and nothing after it.
  EXPECT_EQ(found(), (Names{"bad\uFFFD.txt", "c.Txt", "B.TXT", "a.txt", "fresh.txt"}));
}

TEST_F(ExportScan, SizeLimits) {
  using Names = std::vector<std::string>;
  fs::create_directories(downloads());
  // Five short tracks in exactly 40 bytes, and in one byte less.
  const std::string forty = "a - 1\nb - 2\nc - 3\nd - 4\neeeeeee - 55555\n";
  const std::string thirty_nine = "a - 1\nb - 2\nc - 3\nd - 4\neeeeee - 55555\n";
  // Guards the samples against edits: four lines of 6 bytes and one of 16 make 40, and one letter
  // less makes 39. Both hold five tracks, so only the size can set them apart.
  ASSERT_EQ(forty.size(), 40u);
  ASSERT_EQ(thirty_nine.size(), 39u);
  file("forty.txt", forty, std::chrono::hours(2));
  file("thirty-nine.txt", thirty_nine, std::chrono::hours(1));
  // Filled with one long line: 16 million blank lines took minutes to list
  // in a loaded sanitizer build. Five tracks of six lines are still a list.
  std::string big = tracks(5);
  // Fills up to exactly 16 MiB; the 1 taken off leaves room for the final line break. One more
  // line break then makes over.txt a byte too large.
  big += std::string(16 * 1024 * 1024 - big.size() - 1, 'x') + "\n";
  file("max.txt", big, std::chrono::hours(3));
  file("over.txt", big + "\n", std::chrono::hours(4));
  // Both limits are inclusive: 40 bytes and 16 MiB are accepted, one byte outside either is not.
  EXPECT_EQ(found(), (Names{"forty.txt", "max.txt"}));
}

TEST_F(ExportScan, TrackShareAndCandidatesOfTheFile) {
  fs::create_directories(downloads());
  // Four tracks are too few, although the file is well above the 40 byte minimum.
  file("four.txt", tracks(4, "          \n"));
  // Here 5 of 6 lines are tracks, about 83 percent, and that is enough. In the next file it is 5
  // of 7, about 71 percent, and the file is dropped.
  file("five-one.txt", tracks(5, "note\n"), std::chrono::hours(2));
  file("five-two.txt", tracks(5, "note\nnote\n"), std::chrono::hours(3));
  file("eight.txt", "Heading\n---\n" + tracks(8), std::chrono::hours(4));
  auto candidates = find_export_candidates(downloads(), data(), clock_);
  ASSERT_TRUE(candidates) << candidates.error();
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].file_name, "five-one.txt");
  EXPECT_EQ((*candidates)[1].file_name, "eight.txt");
  // Tracks without a heading are listed under "ВКонтакте". Playlists are written as pairs of name
  // and track count, and total is their sum.
  EXPECT_EQ(base::json::to_string((*candidates)[0]),
            R"({"path":")" + (downloads() / "five-one.txt").string() +
                R"(","file_name":"five-one.txt","playlists":[["ВКонтакте",5]],"total":5})");
  EXPECT_EQ(base::json::to_string((*candidates)[1].playlists), R"([["Heading",8]])");
}

TEST_F(ExportScan, ImportedFilesAndTies) {
  using Names = std::vector<std::string>;
  fs::create_directories(downloads());
  file("one.txt", tracks(5), std::chrono::hours(1));
  file("two.txt", tracks(5), std::chrono::hours(1));
  // Directory order is not specified, so the first scan serves as the reference for the second.
  const Names both = found();
  ASSERT_EQ(both.size(), 2u);
  // Equal times keep the listing order, whatever it is.
  EXPECT_EQ(found(), both);

  // A file drops out of the scan while a job imported from it is stored, and comes back when that
  // job is deleted.
  auto imported = vk_import_file(app(), (downloads() / "one.txt").string(), std::nullopt, library());
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(imported->size(), 1u);
  // Without a heading, the job is named after the file, less its extension.
  EXPECT_EQ((*imported)[0].name, "one");
  EXPECT_EQ(found(), Names{"two.txt"});
  ASSERT_EQ(err(vk_delete(app(), jobs_, (*imported)[0].id)), "ok");
  EXPECT_EQ(found().size(), 2u);
}

TEST_F(ExportScan, DownloadsFolderFromTheEnvironment) {
  // Answers for HOME only; any other variable is reported as unset.
  auto env = [this](std::optional<std::string> home) {
    return [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
  };
  // Without HOME there is no folder to search, which gives an empty list and no error.
  auto none = vk_find_exports(app(), env(std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Dated now by the system clock, which the command reads.
  write_file(downloads() / "list.txt", tracks(6));
  auto listed = vk_find_exports(app(), env(dir_.path().string()));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].total, 6u);
}

TEST_F(ExportScan, ImportingFiles) {
  // Two headings make two jobs from one file, in file order. The minimum of 0 passed below is
  // stored as 1.
  write_file(dir_.path() / "list.v1.txt", "Rock\n---\nA - 1\nB - 2\n\nFolk\n---\nC - 3\n");
  auto made = vk_import_file(app(), (dir_.path() / "list.v1.txt").string(), 0, library());
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].name, "Rock");
  EXPECT_EQ(job((*made)[0].id).min_folder_tracks, 1u);
  EXPECT_EQ(job((*made)[0].id).source, (dir_.path() / "list.v1.txt").string());

  // The header names the columns, here with the title before the artist. No minimum is passed, so
  // the job gets the default of 2.
  write_file(dir_.path() / "songs.csv", "Track Name,Artist\nT,A\n");
  made = vk_import_file(app(), (dir_.path() / "songs.csv").string(), std::nullopt, library());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)[0].name, "songs");
  EXPECT_EQ(job((*made)[0].id).min_folder_tracks, 2u);

  write_file(dir_.path() / "export.json",
             R"({"tracks":[{"artist":"A","track":"B","uri":"spotify:track:1"}],"playlists":[{"name":"P","items":[{"track":{"trackName":"T"},"localTrack":null}]}]})");
  made = vk_import_file(app(), (dir_.path() / "export.json").string(), std::nullopt, library());
  ASSERT_TRUE(made) << made.error();
  // The top-level tracks make the first job, named as liked songs, and the playlist makes the
  // second. Both keep the path of the same file as their source.
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].name, "Spotify · Любимые песни");
  EXPECT_EQ(job((*made)[1].id).source, (dir_.path() / "export.json").string());

  // The bytes 0xC0 and 0xC1 never occur in valid UTF-8. A file chosen by hand is still read, with
  // U+FFFD in place of each such byte, whereas the scan leaves such files out.
  write_file(dir_.path() / "cp1251.txt", "\xC0 - \xC1\n");
  made = vk_import_file(app(), (dir_.path() / "cp1251.txt").string(), std::nullopt, library());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(job((*made)[0].id).tracks[0].artist, "\xEF\xBF\xBD");

  write_file(dir_.path() / "notes.txt", "nothing here\n");
  EXPECT_EQ(err(vk_import_file(app(), (dir_.path() / "notes.txt").string(), std::nullopt, library())),
            "в файле не найдено треков вида «Исполнитель — Название»");
  // A directory can be opened on Linux, but reading it fails with EISDIR, which is error 21.
  EXPECT_EQ(err(vk_import_file(app(), dir_.path().string(), std::nullopt, library())),
            "не удалось прочитать файл: Is a directory (os error 21)");
  ::mkfifo((dir_.path() / "fifo.txt").c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // settled without waiting for data.
  EXPECT_EQ(err(vk_import_file(app(), (dir_.path() / "fifo.txt").string(), std::nullopt, library())),
            "не удалось прочитать файл: not a regular file");
  // This device never reaches an end, so reading it whole would not finish; it is refused for its
  // type.
  EXPECT_EQ(err(vk_import_file(app(), "/dev/zero", std::nullopt, library())),
            "не удалось прочитать файл: not a regular file");
}

}  // namespace
}  // namespace desktop
