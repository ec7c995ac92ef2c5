// The listening log as a user meets it: plays of the demo catalogue end up
// in the library database and in the listening summary, play statistics are
// counted, both survive a restart, and what is stored stays readable on a
// full disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "kelo_harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Polls listens_summary until it counts `sessions` listens; the last reply.
std::string summary_once(Kelo& kelo, int sessions) {
  // The trailing comma closes the number, so waiting for 1 session does not stop at a reply that
  // counts 10 or 12.
  const std::string wanted = "{\"sessions\":" + std::to_string(sessions) + ",";
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    body = kelo.call("listens_summary").body;
    if (body.starts_with(wanted)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On a timeout this is the last reply, whatever it counts, so callers still have to check the
  // session count themselves.
  return body;
}

// Two runs share one data folder. The first makes one skipped and one finished listen and exits,
// then the stored payloads are read, and a second run must give the same answers.
TEST(Listens, SkippedAndFinishedPlaysAreLoggedAndSurviveARestart) {
  TempDir data;
  std::string summary;
  {
    Kelo kelo({.data_dir = data.path()});
    EXPECT_EQ(kelo.call("listens_summary").body,
              R"({"sessions":0,"finished":0,"skipped":0,"switched":0,"listened_hours":0.0})");
    EXPECT_EQ(kelo.call("plays_list").body, "[]");
    // Set before anything plays, because the stored listen is checked further down for this offset
    // as tz_min 180.
    ASSERT_EQ(kelo.call("listen_set_timezone", R"({"minutes":180})").body, "null");

    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
    ASSERT_THAT(kelo.call("run_command", R"({"command":{"action":"QUEUE_ADD"}})").body,
                HasSubstr("queued 1 track(s): Cloud Dancer"));
    // NEXT is sent only once the position has left zero, so the skipped piece has really begun to
    // play.
    ASSERT_TRUE(eventually([&] { return position_of(kelo.call("get_progress").body) > 0; }));
    auto next = kelo.call("run_command", R"({"command":{"action":"NEXT"}})");
    ASSERT_THAT(next.body, HasSubstr(R"("title":"Cloud Dancer")"));
    // Near its end the second piece runs out by itself.
    ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"SEEK","position_ms":15500}})").status, 200);

    // The second listen is counted only after the piece has run out, hence the polling instead of
    // a single call.
    summary = summary_once(kelo, 2);
    // The prefix ends at 0.00 because the digits after it depend on timing. It still keeps the
    // total below 0.01 hours, which is 36 seconds.
    EXPECT_THAT(summary, StartsWith(R"({"sessions":2,"finished":1,"skipped":1,"switched":0,"listened_hours":0.00)"));

    ASSERT_EQ(kelo.call("plays_record", R"({"title":"Cloud Dancer","artist":"Demo"})").body, "null");
    // Case, the space and the exclamation mark do not matter to the key: both spellings land on
    // demo|clouddancer, which then has 2 plays under the title recorded first.
    ASSERT_EQ(kelo.call("plays_record", R"({"title":"cloud dancer!","artist":"DEMO"})").body, "null");
    EXPECT_EQ(kelo.call("plays_record", R"({"title":"Cloud Dancer"})").body,
              R"("invalid args `artist` for command `plays_record`: command plays_record missing required key artist")");
    // Exactly 2 also shows that neither the refused call nor the piece actually played above was
    // added to these statistics.
    EXPECT_THAT(kelo.call("plays_list").body,
                StartsWith(R"([{"key":"demo|clouddancer","title":"Cloud Dancer","artist":"Demo","plays":2,"last":)"));
    EXPECT_EQ(kelo.terminate(), 0);
  }

  const std::string device(base::text::trim(read_file(data.path() / "device_id")));
  auto payloads = stored_listens(data.path());
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_THAT(payloads[0], HasSubstr(R"(,"device":")" + device + R"(",)"));
  EXPECT_THAT(payloads[0], HasSubstr(R"(,"tz_min":180,"key":null,"title":"Boogie Party",)"));
  EXPECT_THAT(payloads[0], HasSubstr(R"("reason":"skip"})"));
  EXPECT_THAT(payloads[1], HasSubstr(R"(,"title":"Cloud Dancer",)"));
  EXPECT_THAT(payloads[1], HasSubstr(R"("reason":"finished"})"));

  Kelo kelo({.data_dir = data.path()});
  // The whole reply is compared, so the listened hours must come back digit for digit too.
  EXPECT_EQ(kelo.call("listens_summary").body, summary);
  EXPECT_THAT(kelo.call("plays_list").body, HasSubstr(R"("plays":2,)"));
  EXPECT_EQ(kelo.terminate(), 0);
}

// Calls that wait behind each other share one commit; the collection's
// revision still rises once per play, so a reader that compares revisions
// sees every one of them.
TEST(Listens, ConcurrentPlaysEachRaiseThePlayStatisticsRevision) {
  Kelo kelo;
  constexpr int kClients = 4;
  constexpr int kCalls = 10;
  std::atomic<int> counted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string args = R"({"title":"Song )" + std::to_string(c) + R"(","artist":"Band"})";
      // Each "null" reply adds one. The threads only count, and the total is asserted after the
      // join.
      for (int i = 0; i < kCalls; ++i) counted += kelo.call("plays_record", args).body == "null";
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(counted.load(), kClients * kCalls);
  const std::string list = kelo.call("plays_list").body;
  for (int c = 0; c < kClients; ++c) {
    // The 10 is kCalls written out, so the two must change together.
    EXPECT_THAT(list, HasSubstr(R"("title":"Song )" + std::to_string(c) + R"(","artist":"Band","plays":10,)"));
  }

  auto db = base::sqlite::Connection::open(kelo.dir() / "library.sqlite3", base::sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(db) << db.error();
  auto revision = db->query_one("SELECT revision FROM library_revisions WHERE collection='plays.json'",
                                [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); });
  ASSERT_TRUE(revision) << revision.error();
  // Four clients with ten calls each give 40. A missing row reads as 0 and fails here as a plain
  // mismatch.
  EXPECT_EQ(revision->value_or(0), kClients * kCalls);
  EXPECT_EQ(kelo.terminate(), 0);
}

TEST(Listens, OnAFullDiskTheHistoryAndTheImportJobsStayReadable) {
  // Declared before the program so that it is destroyed after it, and the mount outlasts the
  // process using it.
  SmallDisk disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Kelo kelo({.data_dir = disk.path()});
  ASSERT_EQ(kelo.call("import_from_text", R"({"text":"Rock\n---\n1. A - B\n2. C - D\n"})").status, 200);
  const std::string jobs = kelo.call("vk_list").body;
  ASSERT_THAT(jobs, HasSubstr(R"("name":"Rock","total":2,)"));
  // One listen: a skipped demo piece.
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PLAY","query":"boogie"}})").status, 200);
  ASSERT_THAT(kelo.call("run_command", R"({"command":{"action":"QUEUE_ADD"}})").body, HasSubstr("queued 1 track(s)"));
  ASSERT_TRUE(eventually([&] { return position_of(kelo.call("get_progress").body) > 0; }));
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"NEXT"}})").status, 200);
  // This reply and the job list above are the baselines that the full disk answers must match
  // exactly.
  const std::string summary = summary_once(kelo, 1);
  ASSERT_THAT(summary, StartsWith(R"({"sessions":1,)"));
  // The queued piece is playing by now. Left running, it could end and log a second listen, which
  // would change the summary.
  ASSERT_EQ(kelo.call("run_command", R"({"command":{"action":"PAUSE"}})").status, 200);

  disk.fill();
  // The second round asks again after the first has already been answered on the full disk.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto listed = kelo.call("vk_list");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, jobs);
    const auto summarised = kelo.call("listens_summary");
    EXPECT_EQ(summarised.status, 200);
    EXPECT_EQ(summarised.body, summary);
    // No earlier reply was kept for playlists, so only the opening of a JSON array is checked.
    EXPECT_THAT(kelo.call("playlists_list").body, StartsWith("["));
  }
  disk.release();
  EXPECT_EQ(kelo.call("vk_list").body, jobs);
  EXPECT_EQ(kelo.terminate(), 0);
}

}  // namespace
}  // namespace e2e
