// The library as a user meets it: playlists with share codes, likes and the
// blacklist kept apart, argument errors, and a restart that finds it all again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty result covers broken JSON, a reply that is not an object, a missing key and a value
// that is not a string; {"id":5} and {} both give "" for "id". Callers that need the field check
// for that.
std::string text_field(const std::string& json, const std::string& key) {
  auto value = base::json::parse(json);
  if (!value) return {};
  const auto* object = value->as_object();
  if (!object) return {};
  const auto* field = object->find(key);
  if (!field || !field->as_string()) return {};
  return *field->as_string();
}

TEST(Library, PlaylistsLikesAndBlacklistSurviveARestart) {
  // Declared outside the inner block so that it outlives both programs: the harness leaves a
  // folder passed as data_dir in place, and the second start reads what the first one wrote.
  TempDir data;
  std::string id;
  std::string code;
  {
    Kelo kelo({.data_dir = data.path()});
    auto created = kelo.call("playlist_create", R"({"name":"Road trip","kind":"playlist"})");
    ASSERT_EQ(created.status, 200) << created.body;
    id = text_field(created.body, "id");
    ASSERT_FALSE(id.empty()) << created.body;

    auto added = kelo.call("playlist_add", R"({"id":")" + id +
                                               R"(","tracks":[{"key":"yt-abc","title":"Song","artist":"Band"}]})");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_THAT(added.body, HasSubstr(R"("title":"Song")"));

    auto opened = kelo.call("playlist_update", R"({"id":")" + id + R"(","visibility":"link"})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto shared = kelo.call("playlist_share_code", R"({"id":")" + id + R"("})");
    ASSERT_EQ(shared.status, 200) << shared.body;
    ASSERT_THAT(shared.body, StartsWith(R"("TVLN1-)"));
    // The reply is a JSON string with its quotes, so the first and last characters go: a body of
    // 10 characters gives substr(1, 8). The prefix check above ensures the length cannot
    // underflow.
    code = shared.body.substr(1, shared.body.size() - 2);

    auto liked = kelo.call("like_toggle", R"({"title":"Song","artist":"Band"})");
    ASSERT_EQ(liked.status, 200) << liked.body;
    // The same title and artist as the like just made, so the two lists would overlap; the refusal
    // must come as a 400 with its message.
    auto blocked = kelo.call("blacklist_add", R"({"title":"Song","artist":"Band"})");
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(blocked.body, R"("Трек в лайках: сначала уберите лайк")");

    auto other = kelo.call("blacklist_add", R"({"title":"Noise","artist":"Someone","key":"yt-zzz"})");
    EXPECT_EQ(other.status, 200) << other.body;
    // terminate() waits for the exit, so the second program never shares the data folder with a
    // running first one.
    EXPECT_EQ(kelo.terminate(), 0);
  }

  Kelo again({.data_dir = data.path()});
  auto fetched = again.call("playlist_get", R"({"id":")" + id + R"("})");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_THAT(fetched.body, HasSubstr(R"("name":"Road trip")"));
  EXPECT_THAT(fetched.body, HasSubstr(R"("key":"yt-abc")"));
  // The like was sent without a key; it is listed under one made of the lower-case artist and
  // title.
  EXPECT_THAT(again.call("likes_list").body, HasSubstr(R"("key":"band|song")"));
  EXPECT_THAT(again.call("blacklist_list").body, HasSubstr(R"("title":"Noise")"));

  auto imported = again.call("playlist_import_code", R"({"code":")" + code + R"("})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_THAT(imported.body, HasSubstr(R"("name":"Road trip")"));
  // The original playlist still exists, so the import has to create a second one under its own id.
  EXPECT_NE(text_field(imported.body, "id"), id);
}

TEST(Library, ArgumentErrorsNameTheKeyAndChangeNothing) {
  Kelo kelo;
  struct Case {
    const char* command;
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {"playlist_get", "{}",
       R"("invalid args `id` for command `playlist_get`: command playlist_get missing required key id")"},
      {"like_toggle", R"({"title":"T","artist":"A","thumbnail":5})",
       R"("invalid args `thumbnail` for command `like_toggle`: invalid type: integer `5`, expected a string")"},
      {"playlist_move", R"({"id":"x","from":-1,"to":0})",
       R"("invalid args `from` for command `playlist_move`: invalid value: integer `-1`, expected u64")"},
  };
  for (const auto& c : cases) {
    auto reply = kelo.call(c.command, c.args);
    EXPECT_EQ(reply.status, 400) << c.command;
    EXPECT_EQ(reply.body, c.reply) << c.command;
  }
  // The like_toggle case carries a usable title and artist, so a like stored before the thumbnail
  // was checked would show up here.
  EXPECT_EQ(kelo.call("likes_list").body, "[]");
}

}  // namespace
}  // namespace e2e
