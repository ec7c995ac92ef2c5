// An Audius stream address, resolved while it answered well, that later
// redirects the program's player elsewhere: it may lead only where the
// resolution itself could go (https on a DNS name), never to this machine
// or to plain http.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_server.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::vector<std::string> kHosts = {"api.audius.co", "discoveryprovider.audius.co", "creatornode.audius.test"};

std::string three_seconds_of_mp3(const fs::path& dir) {
  const fs::path file = dir / "a.mp3";
  auto child = platform::process::spawn(
      {.program = "ffmpeg",
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame",
                file.string()}});
  EXPECT_TRUE(child && child->wait().success()) << "ffmpeg could not make " << file;
  return read_file(file);
}

class OnlineRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_ = three_seconds_of_mp3(files_.path());
    // Another server on this machine, which no Audius address may reach.
    local_.routes().Get("/a.mp3", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++local_requests_;
      res.set_content(audio_, "audio/mpeg");
    });
    local_.start();
    const std::string port = std::to_string(local_.port());
    targets_ = {
        {"loopback", "http://127.0.0.1:" + port + "/a.mp3"},
        {"loopback-https", "https://127.0.0.1:" + port + "/a.mp3"},
        {"plain-http", "http://creatornode.audius.test/a.mp3"},
        {"content-node", "https://creatornode.audius.test/a.mp3"},
    };
    // The stream endpoint answers the resolution's probe with the audio
    // itself; every later request for the track is sent on to its target.
    web_.routes().Get(R"(/v1/tracks/([\w-]+)/stream)", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Host") != "api.audius.co") return void(res.status = 404);
      const std::string id = req.matches[1];
      bool first;
      {
        std::lock_guard lock(mutex_);
        first = asked_[id]++ == 0;
      }
      if (first) return res.set_content(audio_, "audio/mpeg");
      res.set_redirect(targets_.at(id));
    });
    web_.routes().Get("/a.mp3", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(audio_, "audio/mpeg");
    });
    web_.start();
    std::string connect_to;
    for (const auto& host : kHosts)
      connect_to += fmt::format("{}{}:443:127.0.0.1:{}", connect_to.empty() ? "" : ",", host, web_.port());
    kelo_.emplace(KeloOptions{
        .env = {{"TAVILUNE_CONNECT_TO", connect_to}, {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}}});
  }

  HttpReply play(const std::string& id) {
    return kelo_->call("play_online",
                       fmt::format(R"({{"track":{{"provider_id":"{}","title":"Song {}","artist":"Band",)"
                                   R"("genre":"Pop","duration":3,"artwork_url":null,)"
                                   R"("api_base":"https://api.audius.co/v1","needs_match":false}}}})",
                                   id, id));
  }

  int local_requests() {
    std::lock_guard lock(mutex_);
    return local_requests_;
  }

  TempDir files_;
  std::string audio_;
  std::map<std::string, std::string> targets_;
  std::mutex mutex_;
  std::map<std::string, int> asked_;
  int local_requests_ = 0;
  platform::testkit::FakeServer local_;
  platform::testkit::TestAuthority pki_{kHosts};
  platform::testkit::FakeServer web_{pki_};
  std::optional<Kelo> kelo_;
};

TEST_F(OnlineRedirect, AResolvedStreamIsNotFollowedToThisMachineOrPlainHttp) {
  for (const auto& [id, refused] : std::vector<std::pair<std::string, std::string>>{
           {"loopback", "http://127.0.0.1"},
           {"loopback-https", "https://127.0.0.1"},
           {"plain-http", "http://creatornode.audius.test"}}) {
    SCOPED_TRACE(id);
    auto played = play(id);
    EXPECT_EQ(played.status, 400) << played.body;
    EXPECT_THAT(played.body,
                HasSubstr(fmt::format("Song {}: failed to open audio stream "
                                      "https://api.audius.co/v1/tracks/{}/stream?app_name=Tavilune: Failed to fetch: "
                                      "error following redirect: not allowed to go to {}",
                                      id, id, refused)));
  }
  EXPECT_EQ(local_requests(), 0);

  // A content node on the web is where such a stream may go.
  auto played = play("content-node");
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_THAT(kelo_->call("get_state").body, HasSubstr(R"("title":"Song content-node")"));
  EXPECT_EQ(kelo_->terminate(), 0);
}

}  // namespace
}  // namespace e2e
