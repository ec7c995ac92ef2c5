#pragma once
// A loopback stand-in for the chart feed's two hosts: each request is
// recorded (with the pauses the code under test takes, in one log) and
// answered by the test's script, which can also stall the head or the body.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/service_fakes.hpp"
#include "desktop/radio/charts.hpp"

namespace desktop::testing {

inline const std::string kFeedOne = "rss.marketingtools.apple.com";
inline const std::string kFeedTwo = "rss.applemarketingtools.com";

struct FeedAsked {
  std::string host;
  std::string country;
  std::string count;
  std::size_t index = 0;  // of all requests so far
};

struct FeedAnswer {
  int status = 200;
  std::string body = R"({"feed":{"results":[]}})";
  bool stall_head = false;
  bool stall_body = false;  // half a body, then nothing
};

// One feed song as the feed writes it, with keys the program does not read.
inline std::string feed_song(const std::string& id, const std::string& title, const std::string& artist,
                             const std::vector<std::string>& genres = {"Music"},
                             const std::optional<std::string>& artwork = "https://img.example/a/100x100bb.jpg") {
  std::string names;
  for (const auto& g : genres) {
    names += fmt::format(R"({}{{"genreId":"1","name":"{}","url":"https://x"}})", names.empty() ? "" : ",", g);
  }
  return fmt::format(R"({{"artistName":"{}","id":"{}","name":"{}","releaseDate":"2024-01-01","kind":"songs",)"
                     R"("artworkUrl100":{},"genres":[{}],"url":"https://music.example/{}"}})",
                     artist, id, title, artwork ? "\"" + *artwork + "\"" : "null", names, id);
}

inline std::string feed_of(const std::vector<std::string>& songs) {
  std::string joined;
  for (const auto& s : songs) joined += (joined.empty() ? "" : ",") + s;
  return R"({"feed":{"title":"Top Songs","results":[)" + joined + "]}}";
}

// `n` songs "<prefix>0".. with titles "T<prefix>i" and artists "A<prefix>i".
inline std::string feed_of_n(const std::string& prefix, int n, const std::vector<std::string>& genres = {"Music"}) {
  std::vector<std::string> songs;
  for (int i = 0; i < n; ++i) {
    const std::string k = prefix + std::to_string(i);
    songs.push_back(feed_song(k, "T" + k, "A" + k, genres));
  }
  return feed_of(songs);
}

class FeedFake {
 public:
  using Script = std::function<FeedAnswer(const FeedAsked&)>;

  FeedFake() : services_({kFeedOne, kFeedTwo}) {
    services_.routes().new_task_queue = [] { return new httplib::ThreadPool(16); };
    services_.routes().Get(R"(/api/v2/([^/]+)/music/most-played/([^/]+)/songs\.json)",
                           [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    services_.start();
  }

  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  // Every request answers `answer`.
  void always(FeedAnswer answer) {
    script([answer](const FeedAsked&) { return answer; });
  }

  // "GET <host> <country>/<count>" per request and "pause <ms>" per pause, in order.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
    requests_ = 0;
  }
  ChartPause pause() {
    return [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(mutex_);
      log_.push_back(fmt::format("pause {}", ms.count()));
    };
  }

  // The most requests that were being answered at one moment.
  std::size_t most_at_once() { return most_at_once_.load(); }
  // Requests wait for company until this many have arrived in all (0: none
  // waits); for counting how many the code under test sends at once.
  void gather(std::function<bool(std::size_t arrived)> enough) {
    std::lock_guard lock(mutex_);
    enough_ = std::move(enough);
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    FeedAsked asked{host_of(req), req.matches[1], req.matches[2], 0};
    Script s;
    {
      std::unique_lock lock(mutex_);
      asked.index = requests_++;
      log_.push_back(fmt::format("GET {} {}/{}", asked.host, asked.country, asked.count));
      s = script_;
      const std::size_t now = ++in_flight_;
      std::size_t seen = most_at_once_.load();
      while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
      }
      if (enough_) {
        arrived_changed_.notify_all();
        arrived_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return enough_(requests_); });
      }
    }
    FeedAnswer answer = s ? s(asked) : FeedAnswer{};
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    if (answer.stall_head) {
      services_.hold(std::chrono::seconds(60));  // until the server goes away
      return;
    }
    res.status = answer.status;
    if (answer.stall_body) return answer_half_then_stall(res, answer.body, services_);
    res.set_content(answer.body, "application/json");
  }

  std::mutex mutex_;
  std::condition_variable arrived_changed_;
  Script script_;
  std::vector<std::string> log_;
  std::size_t requests_ = 0;
  std::size_t in_flight_ = 0;
  std::atomic<std::size_t> most_at_once_{0};
  std::function<bool(std::size_t)> enough_;
  FakeServices services_;  // last: stops before what its handler uses goes
};

}  // namespace desktop::testing
