// One artifact's download over a loopback https server: how the partial file
// resumes, is rewritten or dropped for each kind of answer, the checks before
// installation, the idle limit, and the progress cadence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/component_test_support.hpp"
#include "desktop/core/components.hpp"
#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using component_testing::ArtifactServer;
using component_testing::Reply;
using ::testing::StartsWith;

// 600 KiB is 614400 bytes, the number written out in the expected ranges and error texts. Changing
// it means changing those literals too, and it must stay above the cut points the tests use, the
// largest being 300000.
constexpr std::size_t kSize = 600 * 1024;

// Each test gets its own folder and server, and calls download() one or more times against them.
// Members initialize in declaration order, so content_ must stay above artifact_, and root_ above
// the two paths built from it.
class ComponentDownload : public ::testing::Test {
 protected:
  base::testing::TempDir root_;
  ArtifactServer server_;
  const std::string content_ = component_testing::bytes_of(kSize);
  const components::ComponentArtifact artifact_ = component_testing::artifact_for("models/x/a.bin", "a.bin", content_);
  const fs::path target_ = root_.path() / "models/x/a.bin";
  // Tests plant and read this file directly, so the ".part" suffix has to match the name the
  // download itself uses.
  const fs::path partial_ = root_.path() / "models/x/a.bin.part";
  std::vector<ComponentProgress> events_;

  // Folds the outcome into one string, "ok" or the error text, so that a table row can hold either
  // and one comparison covers both.
  std::string download(const DownloadOptions& options = {}) {
    auto r = download_component_artifact([this](ComponentProgress p) { events_.push_back(std::move(p)); }, "x",
                                         artifact_, root_.path(), options);
    return r ? "ok" : r.error();
  }
  // Installed means all of it at once: the target has the exact content, the partial file is gone,
  // and the marker holds the manifest digest with nothing after it. The target's existence is
  // tested first, so a missing one gives false before any read.
  bool installed() {
    return fs::exists(target_) && component_testing::read_file(target_) == content_ && !fs::exists(partial_) &&
           component_testing::read_file(root_.path() / "models/x/a.bin.verified") == artifact_.sha256;
  }
};

TEST_F(ComponentDownload, EachAnswerKeepsRewritesOrDropsThePartialFile) {
  const std::string url = server_.url("a.bin");
  const std::string head = content_.substr(0, 1000);
  // A row sets the partial file and the server's answer for a single call, then gives the header,
  // the result and the partial file expected after it.
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // before the call
    Reply reply;
    std::optional<std::string> range;  // the Range header sent
    std::string result;
    std::optional<std::string> partial_after;  // none: no partial file
  };
  std::string other = content_;
  // Flipping bits in one middle byte keeps the length at 614400, so the size is right and only the
  // digest can fail.
  other[kSize / 2] ^= 0x55;
  // The same status can end differently depending on what is on disk: 416 with all 614400 bytes
  // present goes on to the digest check and installs, while 416 with 1000 bytes is an error that
  // keeps them. The partial file survives when more bytes could still complete it, and is dropped
  // when it is too long or has the wrong digest. One longer than the manifest size is not resumed,
  // so no Range is sent.
  const Case cases[] = {
      {"fresh 200", std::nullopt, {200, content_}, std::nullopt, "ok", std::nullopt},
      {"200 ignoring the range", head, {200, content_}, "bytes=1000-", "ok", std::nullopt},
      {"206 resumes", head, {206, content_.substr(1000)}, "bytes=1000-", "ok", std::nullopt},
      {"416 at full size", content_, {416, ""}, "bytes=614400-", "ok", std::nullopt},
      {"200 at full size rewrites", content_, {200, content_}, "bytes=614400-", "ok", std::nullopt},
      {"206 at full size is too much", content_, {206, "z"}, "bytes=614400-",
       "сервер отправил больше данных, чем указано в манифесте", std::nullopt},
      {"416 while short", head, {416, ""}, "bytes=1000-",
       "HTTP status client error (416 Range Not Satisfiable) for url (" + url + ")", head},
      {"longer partial starts afresh", content_ + "tail", {200, content_}, std::nullopt, "ok", std::nullopt},
      {"overlong body", std::nullopt, {200, content_ + "x"}, std::nullopt,
       "сервер отправил больше данных, чем указано в манифесте", std::nullopt},
      {"short body", std::nullopt, {200, content_.substr(0, 300000)}, std::nullopt,
       "загрузка оборвалась (300000 из 614400 байт); продолжите установку", content_.substr(0, 300000)},
      {"404", head, {404, "gone"}, "bytes=1000-", "HTTP status client error (404 Not Found) for url (" + url + ")",
       head},
      {"503", std::nullopt, {503, ""}, std::nullopt,
       "HTTP status server error (503 Service Unavailable) for url (" + url + ")", std::nullopt},
      {"wrong digest", std::nullopt, {200, other}, std::nullopt,
       "проверка загруженного компонента не пройдена: component SHA-256 does not match the signed manifest",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the target, marker and partial file of the row before, so that each row starts only
    // from what it plants itself.
    fs::remove_all(root_.path() / "models");
    if (c.partial) component_testing::write_file(partial_, *c.partial);
    // The request list grows over the whole table, so the count is taken before the call. Exactly
    // one more afterwards means that a failed answer is not retried within the call, and that the
    // last entry belongs to this row.
    const auto before = server_.requests().size();
    server_.script("a.bin", {c.reply});
    EXPECT_EQ(download(), c.result);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    // An empty optional stands for a request without a Range header, which differs from one asking
    // for "bytes=0-".
    EXPECT_EQ(seen.back().range, c.range);
    if (c.result == "ok") {
      EXPECT_TRUE(installed());
    }
    if (c.partial_after) {
      EXPECT_EQ(component_testing::read_file(partial_), *c.partial_after);
    } else {
      EXPECT_FALSE(fs::exists(partial_));
    }
    // The swap's backup must be gone after failures as well as after a successful install.
    EXPECT_FALSE(fs::exists(root_.path() / "models/x/a.bin.previous"));
  }
}

// Here the partial file is written by the download itself, not planted. The scripted answers are
// used in order, so the second call gets the remaining 364400 bytes.
TEST_F(ComponentDownload, AShortBodyIsResumedByTheNextCall) {
  server_.script("a.bin", {{200, content_.substr(0, 250000)}, {206, content_.substr(250000)}});
  EXPECT_EQ(download(), "загрузка оборвалась (250000 из 614400 байт); продолжите установку");
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(server_.requests().back().range, "bytes=250000-");
  EXPECT_TRUE(installed());
}

TEST_F(ComponentDownload, ADroppedConnectionKeepsWhatArrivedAndSaysToContinue) {
  // The first answer breaks off after 131072 body bytes, and the second carries the other 483328.
  server_.script("a.bin", {{.status = 200, .body = content_, .stall_at = 128 * 1024, .drop = true},
                           {.status = 206, .body = content_.substr(128 * 1024)}});
  const std::string dropped = download();
  // However the client words the break, the listener is told to continue.
  EXPECT_TRUE(dropped.starts_with("загрузка оборвалась (131072 из 614400 байт")) << dropped;
  EXPECT_TRUE(dropped.ends_with("); продолжите установку")) << dropped;
  // The kept bytes must be an exact prefix, because the next request starts at the file's length
  // and appends to it.
  EXPECT_EQ(component_testing::read_file(partial_), content_.substr(0, 128 * 1024));
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(server_.requests().back().range, "bytes=131072-");
  EXPECT_TRUE(installed());
}

TEST_F(ComponentDownload, AStallEndsByTheIdleLimitAndKeepsWhatArrived) {
  // The limit counts from the start too: up to the stall, no pause of a
  // loaded build's handshake or transfer may reach it (300 ms did on a
  // sanitizer build with sixteen tests to a core).
  const DownloadOptions patient{.idle_timeout = 3000ms};
  // The connection stays open after 204800 bytes, with no drop asked for, so the idle limit is
  // what ends the call.
  server_.script("a.bin", {{.status = 200, .body = content_, .stall_at = 200 * 1024, .stall_head = false}});
  EXPECT_EQ(download(patient),
            "загрузка оборвалась (204800 из 614400 байт: request or response body error: no data received for 3000 "
            "ms); продолжите установку");
  EXPECT_EQ(component_testing::read_file(partial_), content_.substr(0, 200 * 1024));

  // A head that never comes ends the same way, however slow the build.
  const DownloadOptions quick{.idle_timeout = 300ms};
  // The partial file from the first half is still there, so this request asks for a range. No body
  // arrives, so the error is the plain request one without the byte count, and the file stays as
  // it was.
  server_.script("a.bin", {{.status = 200, .body = "", .stall_at = std::nullopt, .stall_head = true}});
  EXPECT_EQ(download(quick),
            "error sending request for url (" + server_.url("a.bin") + "): no data received for 300 ms");
  EXPECT_EQ(component_testing::read_file(partial_), content_.substr(0, 200 * 1024));
  EXPECT_EQ(server_.requests().back().range, "bytes=204800-");
}

TEST_F(ComponentDownload, RefusedConnectionAndUnsafePath) {
  components::ComponentArtifact nowhere = artifact_;
  // Port 1 on loopback is expected to have no listener. Only the start of the error is compared,
  // leaving the system's own wording open.
  nowhere.url = "https://127.0.0.1:1/a.bin";
  auto r = download_component_artifact(nullptr, "x", nowhere, root_.path());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("error sending request for url (https://127.0.0.1:1/a.bin): "));

  // Either path would land outside the root: the first climbs out with "..", and joining an
  // absolute path to a folder replaces the folder altogether.
  for (const char* path : {"../a.bin", "/etc/a.bin"}) {
    components::ComponentArtifact unsafe = artifact_;
    unsafe.path = path;
    // The root passed here does not exist yet, so its absence afterwards shows that the path is
    // refused before any folder is made.
    auto refused = download_component_artifact(nullptr, "x", unsafe, root_.path() / "root");
    EXPECT_EQ(refused.error(), std::string("unsafe relative component path: ") + path);
    EXPECT_FALSE(fs::exists(root_.path() / "root"));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ComponentProgressEvents, OneEventPerTwoMebibytesWithTheResumedBytesCounted) {
  base::testing::TempDir root;
  ArtifactServer server;
  const std::string content = component_testing::bytes_of(5 * 1024 * 1024, 7);
  const auto artifact = component_testing::artifact_for("big.bin", "big.bin", content);
  std::vector<ComponentProgress> events;
  auto sink = [&](ComponentProgress p) { events.push_back(std::move(p)); };

  server.serve_file("big.bin", content);
  ASSERT_TRUE(download_component_artifact(sink, "big", artifact, root.path()));
  // Five MiB in steps of two gives events just past 2 and 4 MiB. The last MiB is shorter than a
  // step and adds none, so the download itself sends no closing event.
  ASSERT_EQ(events.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.id, "big");
    EXPECT_EQ(e.total, content.size());
    EXPECT_FALSE(e.finished);
    EXPECT_FALSE(e.error);
    // Progress is looked at after a read, so an event can come later than the exact step, but by
    // less than 256 KiB. The first gap is measured from zero.
    EXPECT_GE(e.done - last, kProgressStep);
    EXPECT_LT(e.done - last, kProgressStep + 262144);
    last = e.done;
  }
  EXPECT_EQ(base::json::to_string(ComponentProgress{"whisper-base", 2097152, 147951465, false, std::nullopt}),
            R"({"id":"whisper-base","done":2097152,"total":147951465,"finished":false,"error":null})");

  // A resumed download of 3 MiB reports after its first read, counting the
  // 3 MiB already there.
  fs::remove(root.path() / "big.bin");
  component_testing::write_file(root.path() / "big.bin.part", content.substr(0, 3 * 1024 * 1024));
  server.script("big.bin", {{206, content.substr(3 * 1024 * 1024)}});
  events.clear();
  ASSERT_TRUE(download_component_artifact(sink, "big", artifact, root.path()));
  // The first read lifts the count from 3 MiB past the first step, so it reports at once. What
  // remains is then less than 2 MiB, too little for a second event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(events[0].done, 3u * 1024 * 1024);
  EXPECT_LE(events[0].done, 3u * 1024 * 1024 + 262144);
}

}  // namespace
}  // namespace desktop
