// Seeking an online track that plays while it downloads, against nginx
// standing in for Audius' stream hosts: it sends at 48 KiB/s, so a far
// target is minutes of sequential download away, and answers ranges the way
// a real web server does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "kelo_harness.hpp"
#include "platform/process.hpp"
#include "platform/testkit/fake_server.hpp"
#include "platform/testkit/nginx.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kAudiusHosts = {"api.audius.co", "discoveryprovider.audius.co"};

// 90 s of stereo pink noise: every frame costs bits, so even the VBR file
// holds about as many bytes per second as the CBR one.
void make_mp3(const fs::path& file, const std::vector<std::string>& rate) {
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "anoisesrc=color=pink:amplitude=0.3:duration=90:seed=7", "-ac", "2", "-ar", "44100",
                                   "-c:a", "libmp3lame"};
  args.insert(args.end(), rate.begin(), rate.end());
  args.push_back(file.string());
  auto child = platform::process::spawn({.program = "ffmpeg", .args = args});
  ASSERT_TRUE(child && child->wait().success()) << "ffmpeg could not make " << file;
}

// The nginx line of a request for track `id` that asked for a range, and the
// range's first byte.
std::optional<std::uint64_t> range_asked(const std::vector<std::string>& log, const std::string& id) {
  const std::string uri = fmt::format("/v1/tracks/{}/stream?", id);
  for (const auto& line : log) {
    auto at = line.find(" bytes=");
    if (line.starts_with(uri) && at != std::string::npos) return std::stoull(line.substr(at + 7));
  }
  return std::nullopt;
}

class OnlineSeek : public ::testing::Test {
 protected:
  void SetUp() override {
    // Served with ranges at 48 KiB/s; "slow" at 24 KiB/s by a server that
    // answers a range with the whole body.
    nginx_.emplace(platform::testkit::Nginx::Options{
        .locations = fmt::format("    location ~ ^/v1/tracks/(cbr|vbr)/stream$ {{ alias {0}/$1.mp3; limit_rate 48k; }}\n"
                                 "    location ~ ^/v1/tracks/(slow)/stream$ {{ alias {0}/$1.mp3; limit_rate 24k; "
                                 "max_ranges 0; }}\n",
                                 files_.path().string()),
        .tls = &pki_});
    std::string connect_to;
    for (const auto& host : kAudiusHosts)
      connect_to += fmt::format("{}{}:443:127.0.0.1:{}", connect_to.empty() ? "" : ",", host, nginx_->port());
    kelo_.emplace(KeloOptions{
        .env = {{"TAVILUNE_CONNECT_TO", connect_to}, {"TAVILUNE_CA_BUNDLE", pki_.ca_file().string()}}});
  }

  // play_online of Audius track `id`, then a wait until a second of it has
  // played: by then about five seconds of it are stored.
  void play_a_second_of(const std::string& id) {
    const std::map<std::string, std::vector<std::string>> rates = {
        {"cbr", {"-b:a", "128k"}}, {"vbr", {"-q:a", "4"}}, {"slow", {"-b:a", "32k"}}};
    ASSERT_NO_FATAL_FAILURE(make_mp3(files_.path() / (id + ".mp3"), rates.at(id)));
    auto played = kelo_->call(
        "play_online", fmt::format(R"({{"track":{{"provider_id":"{}","title":"Noise {}","artist":"Band",)"
                                   R"("genre":"Noise","duration":90,"artwork_url":null,)"
                                   R"("api_base":"https://api.audius.co/v1","needs_match":false}}}})",
                                   id, id));
    ASSERT_EQ(played.status, 200) << played.body;
    ASSERT_TRUE(eventually([&] { return position() >= 1000; }, kWaitLimit));
  }

  std::uint64_t position() { return position_of(kelo_->call("get_progress").body); }

  TempDir files_;
  platform::testkit::TestAuthority pki_{kAudiusHosts};
  std::optional<platform::testkit::Nginx> nginx_;
  std::optional<Kelo> kelo_;
};

class OnlineSeekFarAhead : public OnlineSeek, public ::testing::WithParamInterface<std::string> {};

// A seek to 70 s of the 90 s asks the server for the bytes from there at once
// and plays on from the target, long before the download itself gets there.
TEST_P(OnlineSeekFarAhead, AsksForTheTargetsRangeAndPlaysFromThere) {
  const std::string id = GetParam();
  ASSERT_NO_FATAL_FAILURE(play_a_second_of(id));
  auto sought = kelo_->call("run_command", R"({"command":{"action":"SEEK","position_ms":70000}})");
  ASSERT_EQ(sought.status, 200) << sought.body;
  EXPECT_THAT(sought.body, HasSubstr(R"("message":"seeked to 70000ms")"));
  EXPECT_GE(position(), 70000u);
  // It sounds from there: the position moves on from the target.
  EXPECT_TRUE(eventually([&] { return position() >= 72000; }, kWaitLimit));
  EXPECT_THAT(kelo_->call("get_state").body, HasSubstr(R"("playback_state":"PLAYING")"));

  // nginx notes a request when it ends: the program's end ends the download.
  EXPECT_EQ(kelo_->terminate(), 0);
  const auto size = fs::file_size(files_.path() / (id + ".mp3"));
  std::optional<std::uint64_t> from;
  EXPECT_TRUE(eventually([&] { return (from = range_asked(nginx_->log(), id)).has_value(); }, kWaitLimit));
  ASSERT_TRUE(from) << ::testing::PrintToString(nginx_->log());
  EXPECT_GT(*from, size / 2);
  EXPECT_LT(*from, size);
}

INSTANTIATE_TEST_SUITE_P(Bitrates, OnlineSeekFarAhead, ::testing::Values("cbr", "vbr"),
                         [](const auto& info) { return info.param; });

// A server that answers the range with the whole body again: the seek waits
// for the download, is refused after 5 s, and playback goes on from where it
// stood; the target, reached by the download later on, is not jumped to.
TEST_F(OnlineSeek, ASeekRefusedForWaitingTooLongNeverTakesEffect) {
  ASSERT_NO_FATAL_FAILURE(play_a_second_of("slow"));
  auto sought = kelo_->call("run_command", R"({"command":{"action":"SEEK","position_ms":70000}})");
  EXPECT_EQ(sought.status, 400) << sought.body;
  EXPECT_THAT(sought.body, HasSubstr("seek is not supported by this backend for the current source"));
  const std::uint64_t after_refusal = position();
  EXPECT_LT(after_refusal, 70000u);

  // Until the whole body has been sent (nginx notes the finished request).
  const std::string whole = fmt::format(" {}", fs::file_size(files_.path() / "slow.mp3"));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& line : nginx_->log())
          if (line.starts_with("/v1/tracks/slow/stream?") && line.find(" 200 ") != std::string::npos &&
              line.ends_with(whole))
            return true;
        return false;
      },
      kWaitLimit));
  const std::uint64_t later = position();
  EXPECT_LT(later, 70000u);
  EXPECT_GT(later, after_refusal);
  EXPECT_EQ(kelo_->terminate(), 0);
}

}  // namespace
}  // namespace e2e
