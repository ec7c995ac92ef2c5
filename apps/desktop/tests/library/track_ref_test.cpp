// Track references as every reader and writer sees them: stored import jobs,
// command arguments and the payload of deferred playback entries.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop/library/library_records.hpp"

namespace desktop {
namespace {

// The two kinds of absent value are written differently: `thumbnail` and `online` come out as
// null, while `url` and `source_credit` leave no key at all. A missing `duration_secs` reads as 0
// and is written as 0, so the text gains keys on its first round trip but still reads back to an
// equal value.
TEST(TrackRefJson, AbsentKeysAreLeftOutOrWrittenAsNull) {
  const std::string minimal = R"({"kind":"youtube","id":"abc","title":"T","artist":"A"})";
  auto ref = base::json::from_str<TrackRef>(minimal);
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(*ref, (TrackRef{"youtube", "abc", "T", "A", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt}));
  const std::string written = base::json::to_string(*ref);
  EXPECT_EQ(written, R"({"kind":"youtube","id":"abc","title":"T","artist":"A","thumbnail":null,"duration_secs":0,"online":null})");
  EXPECT_EQ(base::json::from_str<TrackRef>(written).value(), *ref);

  // Every field set; nulls read as absent; unknown keys are skipped.
  const std::string full =
      R"({"kind":"audius","id":"7","title":"T","artist":"A","thumbnail":"https://i/1.jpg","duration_secs":-5,)"
      R"("url":"https://x/y.mp3","online":{"provider_id":"7","title":"T","artist":"A","genre":"Rock","duration":200,)"
      R"("artwork_url":null,"is_stream_gated":false,"bitrate":320},"source_credit":{"creator":"C","license":"CC BY","page":"https://p"},"extra":[1]})";
  auto read = base::json::from_str<TrackRef>(full);
  ASSERT_TRUE(read) << read.error();
  // The length of a reference is signed and kept as given, unlike the length inside `online`,
  // where -1 is a read error in the error table below.
  EXPECT_EQ(read->duration_secs, -5);
  ASSERT_TRUE(read->online);
  // The input names neither `api_base` nor `needs_match`; the reader fills in the default address
  // and false.
  EXPECT_EQ(read->online->api_base, "https://api.audius.co/v1");
  EXPECT_FALSE(read->online->needs_match);
  // The written text shows what reading did: `is_stream_gated`, `bitrate` and `extra` are gone,
  // and the two filled-in defaults now stand as explicit keys after `artwork_url`.
  EXPECT_EQ(base::json::to_string(*read),
            R"({"kind":"audius","id":"7","title":"T","artist":"A","thumbnail":"https://i/1.jpg","duration_secs":-5,)"
            R"("url":"https://x/y.mp3","online":{"provider_id":"7","title":"T","artist":"A","genre":"Rock","duration":200,)"
            R"("artwork_url":null,"api_base":"https://api.audius.co/v1","needs_match":false},)"
            R"("source_credit":{"creator":"C","license":"CC BY","page":"https://p"}})");
  auto nulls = base::json::from_str<TrackRef>(
      R"({"kind":"youtube","id":"a","title":"t","artist":"a","thumbnail":null,"url":null,"online":null,"source_credit":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  // One check covers all four optionals, since any one that held a value would make the condition
  // true.
  EXPECT_FALSE(nulls->url || nulls->online || nulls->source_credit || nulls->thumbnail);

  // The array form, in field order.
  auto array = base::json::from_str<TrackRef>(R"(["youtube","a","t","x",null,12,null,null,null])");
  ASSERT_TRUE(array) << array.error();
  // Values are matched by position alone: the sixth one, 12, is the length, and the nulls around
  // it fill the optional places.
  EXPECT_EQ(array->duration_secs, 12);
}

// The first four values are required and trailing ones may be missing, each taking the default it
// has in the object form. The nested `online` array follows the same rule with its own minimum of
// five values.
TEST(TrackRefJson, TheArrayFormMayStopWhereTheObjectMayLeaveKeysOut) {
  struct Case {
    const char* json;
    std::optional<TrackRef> read;  // none: a read error
  };
  const TrackRef bare{"youtube", "a", "t", "x", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt};
  // Each expected value grows from the previous one, just as the arrays below grow by the places
  // they fill.
  TrackRef thumbed = bare;
  thumbed.thumbnail = "https://i/1.jpg";
  thumbed.duration_secs = 7;
  TrackRef with_url = thumbed;
  with_url.url = "https://x/y.mp3";
  TrackRef catalogue = bare;
  catalogue.kind = "audius";
  // The nested array stops after 200, so the artwork is absent, the address is the default and no
  // match is needed.
  catalogue.online = OnlineTrack{"9", "t", "x", "Rock", 200, std::nullopt, std::string(kAudiusApiBase), false};
  const Case cases[] = {
      {R"(["youtube","a","t","x"])", bare},
      {R"(["youtube","a","t","x","https://i/1.jpg",7])", thumbed},
      {R"(["youtube","a","t","x","https://i/1.jpg",7,"https://x/y.mp3"])", with_url},
      {R"(["audius","a","t","x",null,0,null,["9","t","x","Rock",200]])", catalogue},
      {R"(["youtube","a","t"])", std::nullopt},                          // the artist is required
      {R"(["youtube","a","t","x",null,0,null,null,null,"extra"])", std::nullopt},  // one value too many
      {R"(["audius","a","t","x",null,0,null,["9","t","x","Rock"]])", std::nullopt},  // the length is required
  };
  for (const auto& c : cases) {
    auto read = base::json::from_str<TrackRef>(c.json);
    // Cases without an expected value must fail to read; the `continue` keeps the loop from
    // dereferencing the empty optional below.
    if (!c.read) {
      EXPECT_FALSE(read) << c.json;
      continue;
    }
    ASSERT_TRUE(read) << c.json << " → " << read.error();
    EXPECT_EQ(*read, *c.read) << c.json;
  }
}

TEST(TrackRefJson, ReadErrorsNameTheFault) {
  struct Case {
    const char* json;
    const char* fragment;
  };
  // A length must be a plain integer: 1.5 is refused, and so is 1e3 although it equals 1000. Null
  // is refused too, even though leaving the key out is fine. A number of the right type but out of
  // range, such as -1 inside `online`, gives "invalid value" instead of "invalid type".
  const Case cases[] = {
      {R"({"kind":"youtube","id":"a","title":"t"})", "missing field `artist`"},
      {R"({"kind":"youtube","id":"a","title":"t","artist":"a","duration_secs":1.5})", "invalid type"},
      {R"({"kind":"youtube","id":"a","title":"t","artist":"a","duration_secs":null})", "invalid type"},
      {R"({"kind":"youtube","id":"a","title":"t","artist":"a","duration_secs":1e3})", "invalid type"},
      {R"({"kind":"audius","id":"a","title":"t","artist":"a","online":{"provider_id":"1","title":"t","artist":"a","genre":"g","duration":-1}})",
       "invalid value"},
      {R"({"kind":"audius","id":"a","title":"t","artist":"a","online":{"provider_id":"1","title":"t","artist":"a","genre":"g","duration":1,"needs_match":"yes"}})",
       "invalid type"},
      {R"({"kind":"youtube","id":"a","title":"t","artist":"a","source_credit":{"creator":"c","license":"l"}})",
       "missing field `page`"},
      {R"({"kind":5,"id":"a","title":"t","artist":"a"})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = base::json::from_str<TrackRef>(c.json);
    ASSERT_FALSE(read) << c.json;
    // Matching a fragment leaves the rest of the message, such as a position, free to change.
    EXPECT_NE(read.error().find(c.fragment), std::string::npos) << c.json << " → " << read.error();
  }
}

// The comparison is exact and case matters: every other kind tried here, even "YouTube" and "yt",
// gets the `au-` prefix. The id is appended unchanged, so "sc-123" becomes "yt-sc-123".
TEST(TrackRefKey, OnlyTheExactKindYoutubeIsAVideoSiteKey) {
  auto key = [](const char* kind, const char* id) { return track_ref_key(TrackRef{kind, id, "", "", {}, 0, {}, {}, {}}); };
  EXPECT_EQ(key("youtube", "abc"), "yt-abc");
  EXPECT_EQ(key("youtube", "sc-123"), "yt-sc-123");
  EXPECT_EQ(key("audius", "42"), "au-42");
  EXPECT_EQ(key("YouTube", "abc"), "au-abc");
  EXPECT_EQ(key("yt", "abc"), "au-abc");
}

}  // namespace
}  // namespace desktop
