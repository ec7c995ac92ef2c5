#pragma once
// The fixture of the tests that play online lists: loopback Audius, iTunes
// and directory fakes, a client and options of the test's own, and the real
// engine on a test output; with the tracks and Audius answers they use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/test_engine.hpp"
#include "desktop/online/streaming.hpp"
#include "log_capture.hpp"
#include "online/streaming_fakes.hpp"

namespace desktop::testing {

inline const std::string kMainBase = "https://api.audius.co/v1";
inline const std::string kDiscoveryBase = "https://discoveryprovider.audius.co/v1";

inline OnlineTrack online(const std::string& id, std::string artist = "Band") {
  return OnlineTrack{id, "T" + id, std::move(artist), "Electronic", 200, std::nullopt, kMainBase, false};
}

inline std::vector<OnlineTrack> online_list(int n) {
  std::vector<OnlineTrack> out;
  for (int i = 0; i < n; ++i) out.push_back(online(std::to_string(i)));
  return out;
}

// An Audius answer with tracks "T<id>" by `artist`.
inline std::string audius_answer(const std::vector<std::string>& ids, const std::string& artist = "Band") {
  std::string body = R"({"data":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"id":"{}","title":"T{}","user":{{"name":"{}"}},"genre":"Jazz","duration":180}})",
                        ids[i], ids[i], artist);
  }
  return body + "]}";
}

inline std::string title_of(const base::Result<audio_engine::VoiceContext>& reply) {
  if (!reply) return "error: " + reply.error();
  return reply->context.current_track ? reply->context.current_track->title : "";
}

class StreamingTest : public ::testing::Test {
 protected:
  // The fakes' handlers use members that go before the server does.
  void TearDown() override { services_.stop(); }

  // Runs `body` on a thread of its own; one that has not answered within a
  // generous limit fails the test instead of hanging it.
  template <class F>
  auto soon(F body) {
    auto answer = std::async(std::launch::async, std::move(body));
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      services_.traffic.release();
    }
    return answer.get();
  }

  base::Result<audio_engine::VoiceContext> play(std::vector<OnlineTrack> candidates) {
    return soon([&] { return play_online_tracks(client_, *engine_.engine, std::move(candidates), options_); });
  }

  void trending(const std::string& host, std::function<void(const Asked&, httplib::Response&)> handler) {
    audius_.lists(host, std::move(handler));
  }

  StreamingServices services_;
  AudiusFake audius_{services_};
  Stations stations_{services_.traffic};
  base::ManualClock clock_{1'700'000'000'000};
  // Limits no loaded build reaches: every answer that comes is in time, and
  // a gated stream waits for the test, not for the clock.
  CatalogueClient client_ = std::make_shared<AudiusClient>(base::system_clock(), kPatientAudius);
  // A test's own iTunes memory: what another test asked is no answer here.
  StreamingOptions options_{.clock = &clock_,
                            .timings = {.list_deadline = std::chrono::milliseconds(60000),
                                        .list_grace = std::chrono::milliseconds(60000),
                                        .station_wait = std::chrono::milliseconds(20000),
                                        .station_probe = std::chrono::milliseconds(60000),
                                        .directory_search = std::chrono::milliseconds(20000),
                                        .catalogue_wait = std::chrono::milliseconds(30000)},
                            .itunes = patient_itunes()};
  base::testing::LogCapture log_;
  TestEngine engine_;
};

}  // namespace desktop::testing
