// The stored and reply forms of the library records, and what a stored row
// that does not fit its record reads as.
#include <gtest/gtest.h>

#include "desktop/library/library_records.hpp"
#include "library/library_test_support.hpp"

namespace desktop {
namespace {

using namespace desktop::testing;
namespace json = base::json;

// Checks how library records turn into JSON text and back, with no database involved. Refusals go
// through read_error, which parses a payload, converts it to the record type and gives "ok" or the
// exact error text. Likes, blocks and play counts have a stored form with keys in byte order, made
// by to_stored_json, while offline entries and import jobs are written in declared order. Whether
// an unset optional is written as null or left out differs from field to field, so the expected
// texts are compared whole where possible.
template <class T>
std::string read_error(std::string_view payload) {
  auto value = json::parse(payload);
  // A payload that is not JSON fails the test here; the returned text is for JSON that does not
  // fit the record.
  EXPECT_TRUE(value) << value.error();
  auto r = json::from_value<T>(*value);
  return r ? "ok" : r.error();
}

TEST(LibraryRecords, RefusalsOfStoredRows) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A record may also be an array of its fields in order. Liked has six, and the last may be
  // missing: 5 values pass, 4 are too few and 7 too many. Key names are case-sensitive, so "Title"
  // leaves title missing. Numbers are strict: 1.0 is no integer, and 4294967296 is one above the
  // largest u32.
  const std::vector<Case> cases = {
      {read_error<Liked>(R"(["k","t","a",null,1])"), "ok"},
      {read_error<Liked>(R"(["k","t","a",null])"), "invalid length 4, expected struct Liked with 6 elements"},
      {read_error<Liked>(R"(["k","t","a",null,1,null,7])"), "invalid length 7, expected fewer elements in array"},
      {read_error<Liked>(R"({"key":"k","title":"t","artist":"a","at":1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {read_error<Liked>(R"({"key":"k","Title":"t","artist":"a","at":1})"), "missing field `title`"},
      {read_error<Blocked>(R"(["i",null,"t","a"])"), "invalid length 4, expected struct Blocked with 5 elements"},
      {read_error<Blocked>("42"), "invalid type: integer `42`, expected struct Blocked"},
      {read_error<PlayStat>(R"({"key":"k","title":"t","artist":"a","plays":4294967296,"last":0})"),
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<SavedTrack>(R"({"key":"k","title":"t","artist":"a","thumbnail":null})"),
       "missing field `duration_secs`"},
      {read_error<SavedTrack>(
           R"({"key":"k","title":"t","artist":"a","duration_secs":1,"source_credit":{"creator":"c","license":"l"}})"),
       "missing field `page`"},
      {read_error<SavedTrack>(R"({"key":"k","title":"t","artist":"a","duration_secs":1,"source_credit":5})"),
       "invalid type: integer `5`, expected struct SourceCredit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LibraryRecords, WholeListRecordsAreStoredWithEveryKeyInByteOrder) {
  // Both unset optionals appear as null in either form; only the key order differs.
  Liked liked{"band|song", "Song", "Band", std::nullopt, 7, std::nullopt};
  EXPECT_EQ(to_stored_json(liked),
            R"({"artist":"Band","at":7,"key":"band|song","source_key":null,"thumbnail":null,"title":"Song"})");
  EXPECT_EQ(json::to_string(liked),
            R"({"key":"band|song","title":"Song","artist":"Band","thumbnail":null,"at":7,"source_key":null})");
  Blocked blocked{"yt-abc", "yt-abc", "T\"", "Мор\u0435", std::nullopt};
  EXPECT_EQ(to_stored_json(blocked),
            "{\"artist\":\"Море\",\"id\":\"yt-abc\",\"key\":\"yt-abc\",\"thumbnail\":null,\"title\":\"T\\\"\"}");
  PlayStat stat{"k", "t", "a", 2, 9};
  EXPECT_EQ(to_stored_json(stat), R"({"artist":"a","key":"k","last":9,"plays":2,"title":"t"})");
}

TEST(LibraryRecords, OfflineEntriesAreWrittenInDeclaredOrder) {
  // An unset source_credit is left out altogether, while an unset thumbnail is written as null.
  // The duration is signed, so -3 is kept.
  SavedTrack track{"yt-a", "t", "a", std::nullopt, -3, std::nullopt};
  EXPECT_EQ(json::to_string(track), R"({"key":"yt-a","title":"t","artist":"a","thumbnail":null,"duration_secs":-3})");
  track.source_credit = SourceCredit{"c", "l", "p"};
  EXPECT_EQ(json::to_string(track), R"({"key":"yt-a","title":"t","artist":"a","thumbnail":null,"duration_secs":-3,)"
                                    R"("source_credit":{"creator":"c","license":"l","page":"p"}})");
}

TEST(ImportJobRecord, KeysAndOmissions) {
  // Of the two unset optionals, source is written as null and description is left out.
  ImportList job{"1", "n", 5, 2, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(serialize_import_list(job), R"({"id":"1","name":"n","created_at":5,"min_folder_tracks":2,"source":null,)"
                                        R"("tracks":[]})");
  // Once description holds a value its key appears, between source and tracks.
  job.description = "";
  // The status is not set here, so the "pending" below is the default of a new track.
  ImportTrack track;
  track.index = 1;
  track.artist = "a";
  track.title = "t";
  track.duration_secs = -1;
  track.folder = "f";
  job.tracks.push_back(track);
  EXPECT_EQ(serialize_import_list(job),
            R"({"id":"1","name":"n","created_at":5,"min_folder_tracks":2,"source":null,"description":"",)"
            R"("tracks":[{"index":1,"artist":"a","title":"t","status":"pending","key":null,"thumbnail":null,)"
            R"("duration_secs":-1,"error":null,"folder":"f"}]})");
  // Of the three optionals at the end only online is written, as null; the other two are left out.
  job.tracks[0].preferred = TrackRef{"youtube", "x", "t", "a", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt};
  auto back = json::from_str<ImportList>(serialize_import_list(job));
  ASSERT_TRUE(back) << back.error();
  // Equality after the round trip shows that keys left out read back as unset.
  EXPECT_EQ(*back, job);
  EXPECT_NE(serialize_import_list(job).find(R"("preferred":{"kind":"youtube","id":"x","title":"t","artist":"a",)"
                                            R"("thumbnail":null,"duration_secs":0,"online":null})"),
            std::string::npos);
}

}  // namespace
}  // namespace desktop
