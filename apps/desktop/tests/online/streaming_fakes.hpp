#pragma once
// Loopback stand-ins for what online streaming talks to: one https server
// that answers for Audius, iTunes, the radio directory's mirrors and an
// Audius audio host (the client's connect-to seam sends their names here),
// and plain-http station servers that stream real MP3 frames made at test
// time. Every request is recorded; a handler may hold its answer until the
// test lets it go.
//
// Workers of the code under test are detached and may still be starting
// requests when a test ends. `settle` lets every held answer go and waits
// until no request has been open or new for a moment, which keeps the cases
// of one test apart; `stop` (also run by the destructor) closes the server,
// after which no handler runs, so the fakes that answer for it may go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/service_fakes.hpp"
#include "desktop/catalogue/audius.hpp"
#include "desktop/catalogue/itunes.hpp"
#include "fixtures.hpp"
#include "platform/testkit/fake_server.hpp"

namespace desktop::testing {

inline const std::string kMainAudius = "api.audius.co";
inline const std::string kDiscoveryAudius = "discoveryprovider.audius.co";
inline const std::string kItunesHost = "itunes.apple.com";
inline const std::string kMirrorOne = "de1.api.radio-browser.info";
inline const std::string kMirrorTwo = "nl1.api.radio-browser.info";
inline const std::string kAudioHost = "audio.audius.example";

// Limits that no loaded build reaches, for the tests that are not about
// them: every answer that comes is in time.
inline constexpr AudiusTimings kPatientAudius{.search = std::chrono::seconds(20),
                                              .probe = std::chrono::seconds(20),
                                              .probe_wait = std::chrono::seconds(25)};
// A test's own iTunes memory (what another test asked is no answer here).
inline std::shared_ptr<ItunesClientState> patient_itunes() {
  return std::make_shared<ItunesClientState>(base::system_clock(), std::chrono::seconds(20));
}

// What a handler is asked with.
struct Asked {
  std::string host;
  std::string path;
  std::string target;
  httplib::Params params;
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  }
};

using Handler = std::function<void(const Asked&, httplib::Response&)>;

// Each loopback server answers this many requests at once. A request beyond
// that waits unseen for a free thread (its handler has not run, nothing can
// hold or release it), so a test keeps fewer answers open, held or
// streaming, than this.
inline constexpr std::size_t kFakeServerThreads = 16;

inline void serve_on_fake_threads(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kFakeServerThreads); };
}

// The answers one server is working on; reaching its thread count fails the
// test that did it.
class BusyThreads {
 public:
  class Slot {
   public:
    explicit Slot(BusyThreads& busy) : busy_(busy) {
      if (busy_.count_.fetch_add(1) + 1 >= kFakeServerThreads)
        ADD_FAILURE() << "a test keeps every thread of a fake server busy";
    }
    ~Slot() { busy_.count_.fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    BusyThreads& busy_;
  };
  std::shared_ptr<Slot> take() { return std::make_shared<Slot>(*this); }

 private:
  std::atomic<std::size_t> count_{0};
};

// Counts requests that are open and lets held ones go all at once. A release
// lets go of what is held at that moment; later requests hold again until
// the next one, so that the cases of one test each get their own waits.
// Once closed, nothing holds any more.
class Traffic {
 public:
  struct Open {
    Traffic* traffic;
    ~Open() { traffic->closed(); }
  };
  Open open() {
    std::lock_guard lock(mutex_);
    ++started_;
    ++open_;
    changed_.notify_all();
    return Open{this};
  }
  // Where the releases stand, for released_since.
  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  bool released_since(std::size_t mark) {
    std::lock_guard lock(mutex_);
    return closed_ || releases_ != mark;
  }
  // Waits until the test lets go (true) or `limit` passes (false).
  bool hold(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::unique_lock lock(mutex_);
    const std::size_t mark = releases_;
    return changed_.wait_for(lock, limit, [&] { return closed_ || releases_ != mark; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Lets every held answer go, also those of requests that arrive meanwhile;
  // returns once no request has been open or new for a while.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(mutex_);
    while (std::chrono::steady_clock::now() < give_up) {
      ++releases_;
      changed_.notify_all();
      const std::size_t seen = started_;
      changed_.wait_for(lock, std::chrono::milliseconds(60), [&] { return started_ != seen; });
      if (started_ == seen && open_ == 0) return;
    }
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void closed() {
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t open_ = 0;
  std::size_t releases_ = 0;
  bool closed_ = false;
};

class StreamingServices {
 public:
  StreamingServices() {
    serve_on_fake_threads(services_->routes());
    // The handler holds the server itself: while `stop` destroys it, the
    // pointer member is already empty, and a request still in hand records
    // into the server that is finishing it.
    FakeServices* server = services_.get();
    services_->routes().Get(".*", [this, server](const httplib::Request& req, httplib::Response& res) {
      auto busy = busy_.take();
      auto open = traffic.open();
      server->record(req);
      Asked asked{host_of(req), req.path, req.target, req.params};
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find({asked.host, asked.path});
        if (it == handlers_.end()) it = handlers_.find({asked.host, ""});
        if (it != handlers_.end()) handler = it->second;
      }
      if (!handler) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      handler(asked, res);
    });
    services_->start();
  }
  ~StreamingServices() { stop(); }

  // Lets every held answer go, finishes the requests in hand and closes the
  // server. A request that comes later finds no server.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      handlers_.clear();
    }
    traffic.close();
    services_.reset();
  }

  // `path` empty: every path of the host without a handler of its own.
  void on(const std::string& host, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{host, path}] = std::move(handler);
  }

  std::vector<SeenRequest> seen() { return services_ ? services_->seen() : std::vector<SeenRequest>(); }
  std::vector<SeenRequest> seen_at(const std::string& host) {
    std::vector<SeenRequest> out;
    for (auto& s : seen())
      if (s.host == host) out.push_back(s);
    return out;
  }

  Traffic traffic;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  BusyThreads busy_;
  // Last, so that it stops before anything its handlers use goes.
  std::unique_ptr<FakeServices> services_ = std::make_unique<FakeServices>(
      std::vector<std::string>{kMainAudius, kDiscoveryAudius, kItunesHost, kMirrorOne, kMirrorTwo, kAudioHost});
};

inline void json(httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); }

// Two seconds of a tone as bare MP3 frames (no tag, no frame count), so that
// the file repeated end to end is one endless stream; made once per run.
inline const std::filesystem::path& station_mp3() {
  using audio_engine::testing::Fixtures;
  static const std::filesystem::path file =
      Fixtures::get().ffmpeg("station-tone.mp3", Fixtures::tone(2.0, 44100, 1, 523),
                             {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"});
  return file;
}

// Internet-radio stations on plain http loopback. A station streams its MP3
// again and again, as a live station does, after an optional delay before
// its head; a broken station answers with a status.
class Stations {
 public:
  struct Behaviour {
    std::chrono::milliseconds delay{0};
    int status = 200;
    bool hold_forever = false;  // never answers (until the test lets go)
    bool not_audio = false;     // answers, but with text the engine cannot decode
    // Answers only once this path has been asked for this often (or the test
    // lets go).
    std::optional<std::pair<std::string, std::size_t>> after = std::nullopt;
  };

  explicit Stations(Traffic& traffic) : traffic_(traffic) {
    data_ = std::make_shared<std::string>();
    auto bytes = audio_engine::testing::Fixtures::read(station_mp3());
    data_->assign(bytes.begin(), bytes.end());
    serve_on_fake_threads(server_.routes());
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.start();
  }
  // Held answers must go before the server can stop.
  ~Stations() { traffic_.close(); }

  void add(const std::string& path, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviours_[path] = behaviour;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  // How often each path was asked for.
  std::size_t asked(const std::string& path) {
    std::lock_guard lock(mutex_);
    return asked_[path];
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    auto busy = busy_.take();
    auto open = traffic_.open();
    const std::size_t mark = traffic_.mark();
    Behaviour how{.status = 404};
    {
      std::lock_guard lock(mutex_);
      ++asked_[req.path];
      if (auto it = behaviours_.find(req.path); it != behaviours_.end()) how = it->second;
      asked_changed_.notify_all();
    }
    if (how.after) {
      std::unique_lock lock(mutex_);
      while (asked_[how.after->first] < how.after->second && !traffic_.released_since(mark))
        asked_changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (how.hold_forever) {
      traffic_.hold();
      res.status = 503;
      return;
    }
    if (how.delay.count() > 0) traffic_.hold(how.delay);
    if (how.status != 200) {
      res.status = how.status;
      return;
    }
    if (how.not_audio) {
      res.set_content(std::string(64 * 1024, 'x'), "audio/mpeg");
      return;
    }
    auto data = data_;
    // The stream keeps its thread until it ends.
    res.set_chunked_content_provider("audio/mpeg", [this, data, busy, mark](std::size_t offset,
                                                                            httplib::DataSink& sink) {
      if (server_.shutting_down() || traffic_.released_since(mark)) return false;
      // The first seconds at once, then about twice as fast as it plays, as
      // a station that keeps a small lead.
      if (offset > data->size()) std::this_thread::sleep_for(std::chrono::milliseconds(120));
      const std::size_t at = offset % data->size();
      const std::size_t n = std::min<std::size_t>(4096, data->size() - at);
      return sink.write(data->data() + at, n);
    });
  }

  Traffic& traffic_;
  std::shared_ptr<std::string> data_;
  std::mutex mutex_;
  std::condition_variable asked_changed_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, std::size_t> asked_;
  BusyThreads busy_;
  platform::testkit::FakeServer server_;
};

// The Audius API on both bases and its audio host. Searches and trending
// lists are answered by handlers the test sets per base; the stream of a
// track redirects to the audio host from the main base only (the discovery
// node answers 404), so that one held request holds a track's resolution.
class AudiusFake {
 public:
  enum class Stream {
    Plays,     // redirects to a real MP3
    Missing,   // 404
    NotAudio,  // redirects to bytes the engine cannot decode
    Gated,     // waits until the test opens it
  };

  explicit AudiusFake(StreamingServices& services) : services_(services) {
    for (const std::string& host : {kMainAudius, kDiscoveryAudius})
      services_.on(host, "", [this, host](const Asked& asked, httplib::Response& res) { api(host, asked, res); });
    services_.on(kAudioHost, "", [this](const Asked& asked, httplib::Response& res) { audio(asked, res); });
    auto bytes = audio_engine::testing::Fixtures::read(station_mp3());
    mp3_.assign(bytes.begin(), bytes.end());
  }

  void stream(const std::string& id, Stream how) {
    std::lock_guard lock(mutex_);
    streams_[id] = how;
    changed_.notify_all();
  }
  // A gated stream answers now, as `how`.
  void open(const std::string& id, Stream how) { stream(id, how); }

  // Handlers of /tracks/search and /tracks/trending, per host.
  void lists(const std::string& host, Handler handler) {
    std::lock_guard lock(mutex_);
    lists_[host] = std::move(handler);
  }

  // Stream requests of one track on the main base so far.
  std::size_t stream_requests(const std::string& id) {
    std::size_t n = 0;
    for (const auto& seen : services_.seen_at(kMainAudius))
      if (seen.target.starts_with("/v1/tracks/" + id + "/stream")) ++n;
    return n;
  }

 private:
  void api(const std::string& host, const Asked& asked, httplib::Response& res) {
    static const std::string prefix = "/v1/tracks/";
    if (asked.path.starts_with(prefix) && asked.path.ends_with("/stream")) {
      if (host != kMainAudius) {
        res.status = 404;
        return;
      }
      const std::string id = asked.path.substr(prefix.size(), asked.path.size() - prefix.size() - 7);
      Stream how = wait_past_gate(id, services_.traffic.mark());
      if (how == Stream::Missing) {
        res.status = 404;
        return;
      }
      res.set_redirect("https://" + kAudioHost + "/" + id + (how == Stream::NotAudio ? ".bin" : ".mp3"));
      return;
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto it = lists_.find(host); it != lists_.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      return;
    }
    handler(asked, res);
  }

  // A gate that the test neither opens nor lets go of stays shut.
  Stream wait_past_gate(const std::string& id, std::size_t mark) {
    std::unique_lock lock(mutex_);
    auto state = [&] {
      auto it = streams_.find(id);
      return it == streams_.end() ? Stream::Missing : it->second;
    };
    while (state() == Stream::Gated && !services_.traffic.released_since(mark))
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    return state() == Stream::Gated ? Stream::Missing : state();
  }

  void audio(const Asked& asked, httplib::Response& res) {
    if (asked.path.ends_with(".bin")) return res.set_content(std::string(32 * 1024, 'x'), "audio/mpeg");
    res.set_content(mp3_, "audio/mpeg");
  }

  StreamingServices& services_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Stream> streams_;
  std::map<std::string, Handler> lists_;
  std::string mp3_;
};

// The iTunes search and lookup service. Song searches are answered per term
// (nothing for a term it does not know), artist searches per term, lookups
// per artist id; every answer can be held for a while first.
class ItunesFake {
 public:
  struct Song {
    std::uint64_t artist_id;
    std::string artist;
    std::string title;
    bool preview = true;
    std::optional<std::string> artwork = std::nullopt;
    std::optional<std::string> genre = std::nullopt;
    bool broken_preview = false;  // its preview is no audio
  };

  explicit ItunesFake(StreamingServices& services) : services_(services) {
    services_.on(kItunesHost, "", [this](const Asked& asked, httplib::Response& res) { serve(asked, res); });
  }

  void songs(const std::string& term, std::vector<Song> songs, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    song_searches_[term] = {std::move(songs), delay};
  }
  void artists(const std::string& term, std::vector<std::pair<std::uint64_t, std::string>> artists) {
    std::lock_guard lock(mutex_);
    artist_searches_[term] = std::move(artists);
  }
  void lookup(std::uint64_t artist_id, std::vector<Song> songs) {
    std::lock_guard lock(mutex_);
    lookups_[artist_id] = std::move(songs);
  }
  void fail_lookups() {
    std::lock_guard lock(mutex_);
    lookups_fail_ = true;
  }

  // The requests so far, as sent.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& seen : services_.seen_at(kItunesHost)) out.push_back(seen.target);
    return out;
  }
  // The terms of the song searches so far, in arrival order.
  std::vector<std::string> song_terms() {
    std::lock_guard lock(mutex_);
    return terms_;
  }

  static std::string song_json(const Song& s, std::size_t n) {
    std::string out = fmt::format(R"({{"wrapperType":"track","artistId":{},"artistName":"{}","trackName":"{}")",
                                  s.artist_id, s.artist, s.title);
    if (s.preview)
      out += fmt::format(R"(,"previewUrl":"https://{}/preview-{}-{}.{}")", kAudioHost, s.artist_id, n,
                         s.broken_preview ? "bin" : "mp3");
    if (s.artwork) out += fmt::format(R"(,"artworkUrl100":"{}")", *s.artwork);
    if (s.genre) out += fmt::format(R"(,"primaryGenreName":"{}")", *s.genre);
    return out + "}";
  }

 private:
  static std::string answer(const std::vector<std::string>& results) {
    std::string body = fmt::format(R"({{"resultCount":{},"results":[)", results.size());
    for (std::size_t i = 0; i < results.size(); ++i) body += (i ? "," : "") + results[i];
    return body + "]}";
  }

  void serve(const Asked& asked, httplib::Response& res) {
    std::vector<std::string> results;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      if (asked.path == "/lookup") {
        if (lookups_fail_) {
          res.status = 500;
          return;
        }
        auto it = lookups_.find(std::stoull(asked.param("id")));
        if (it != lookups_.end())
          for (std::size_t i = 0; i < it->second.size(); ++i) results.push_back(song_json(it->second[i], i));
      } else if (asked.param("entity") == "musicArtist") {
        auto it = artist_searches_.find(asked.param("term"));
        if (it != artist_searches_.end())
          for (const auto& [id, name] : it->second)
            results.push_back(
                fmt::format(R"({{"wrapperType":"artist","artistId":{},"artistName":"{}"}})", id, name));
      } else {
        terms_.push_back(asked.param("term"));
        auto it = song_searches_.find(asked.param("term"));
        if (it != song_searches_.end()) {
          for (std::size_t i = 0; i < it->second.first.size(); ++i)
            results.push_back(song_json(it->second.first[i], 100 + i));
          delay = it->second.second;
        }
      }
    }
    if (delay.count() > 0) services_.traffic.hold(delay);
    json(res, answer(results));
  }

  StreamingServices& services_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::vector<Song>, std::chrono::milliseconds>> song_searches_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> artist_searches_;
  std::map<std::uint64_t, std::vector<Song>> lookups_;
  bool lookups_fail_ = false;
  std::vector<std::string> terms_;
};

}  // namespace desktop::testing
