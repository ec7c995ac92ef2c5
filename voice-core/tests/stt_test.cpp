#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "voice_core/stt.hpp"
#include "voice_fakes.hpp"

namespace voice_core {
namespace {

using testing::make_wav;
using testing::pcm16;

// One part of a multipart body as it went over the wire.
struct WirePart {
  std::vector<std::string> headers;
  std::string content;
};

// The parts of `body`, split at the boundary named in `content_type`.
std::vector<WirePart> split_multipart(const std::string& content_type, const std::string& body) {
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  const std::string delimiter = "--" + content_type.substr(at + 9);
  std::vector<WirePart> parts;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    const auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    WirePart part;
    std::size_t line = pos;
    while (line < head_end) {
      auto end = body.find("\r\n", line);
      part.headers.push_back(body.substr(line, std::min(end, head_end) - line));
      line = end + 2;
    }
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

// A speech server on loopback that records every request whole and gives
// the scripted answer.
struct FakeWhisper {
  struct Seen {
    std::string method, path, content_type, user_agent, body;
    std::optional<std::string> content_length;
  };
  platform::testkit::FakeServer server;
  std::mutex mutex;
  std::vector<Seen> seen;
  int status = 200;
  std::string answer = R"({"text":" hello"})";

  FakeWhisper() {
    // The server would parse a multipart body itself; relabelled before
    // routing, it hands the body over as it came.
    server.routes().set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      auto type = headers.find("Content-Type");
      if (type != headers.end()) {
        headers.emplace("X-Sent-Content-Type", type->second);
        type->second = "application/octet-stream";
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.get_header_value("X-Sent-Content-Type"), req.get_header_value("User-Agent"),
             req.body, std::nullopt};
      if (req.has_header("Content-Length")) s.content_length = req.get_header_value("Content-Length");
      std::lock_guard lock(mutex);
      seen.push_back(std::move(s));
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.start();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void reply(int new_status, std::string body) {
    std::lock_guard lock(mutex);
    status = new_status;
    answer = std::move(body);
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class SttTest : public ::testing::Test {
 protected:
  std::filesystem::path wav(const std::string& name = "clip.wav") {
    auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << wav_bytes;
    return path;
  }
  base::testing::TempDir dir;
  std::string wav_bytes = make_wav({.rate = 16000}, pcm16({1, -2, 3, 32767}));
  FakeWhisper fake;
};

TEST_F(SttTest, SendsTheEightPartsInOrderWithTheFileStreamedAndALength) {
  auto client = build_whisper_client(fake.base() + "//");
  auto answer = transcribe_wav(client, wav(), "auto");
  ASSERT_TRUE(answer) << full_error_text(answer.error());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/inference");
  EXPECT_EQ(r.user_agent, "");
  EXPECT_TRUE(r.content_type.starts_with("multipart/form-data; boundary=")) << r.content_type;
  ASSERT_TRUE(r.content_length);
  EXPECT_EQ(*r.content_length, std::to_string(r.body.size()));

  auto parts = split_multipart(r.content_type, r.body);
  ASSERT_EQ(parts.size(), 8u);
  ASSERT_EQ(parts[0].headers.size(), 2u);
  EXPECT_EQ(parts[0].headers[0], R"(Content-Disposition: form-data; name="file"; filename="clip.wav")");
  EXPECT_EQ(parts[0].headers[1], "Content-Type: audio/wav");
  EXPECT_EQ(parts[0].content, wav_bytes);
  const std::pair<std::string, std::string> texts[] = {
      {"response_format", "verbose_json"}, {"language", "auto"},     {"temperature", "0.0"},
      {"no_speech_thold", "0.4"},          {"logprob_thold", "-0.7"}, {"suppress_nst", "true"},
      {"entropy_thold", "2.0"},
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i].first);
    EXPECT_EQ(parts[i + 1].headers,
              std::vector<std::string>{"Content-Disposition: form-data; name=\"" + texts[i].first + "\""});
    EXPECT_EQ(parts[i + 1].content, texts[i].second);
  }
}

TEST_F(SttTest, TheAddressKeepsItsPrefixAndOneSlashStandsBeforeInference) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/inference"}, {"/", "/inference"}, {"///", "/inference"}, {"/asr/v1/", "/asr/v1/inference"}};
  for (const auto& [suffix, path] : cases) {
    ASSERT_TRUE(transcribe_wav(build_whisper_client(fake.base() + suffix), wav(), "auto")) << suffix;
    EXPECT_EQ(fake.requests().back().path, path) << suffix;
  }
}

TEST_F(SttTest, TheLanguageAndTheFileTypeGoOutAsGiven) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"clip.wav", "ru", "audio/wav"},
      {"CLIP.WAV", "", "audio/wav"},
      {"clip", "auto", "application/octet-stream"},
  };
  for (const auto& [name, language, type] : cases) {
    ASSERT_TRUE(transcribe_wav(build_whisper_client(fake.base()), wav(name), language));
    auto r = fake.requests().back();
    auto parts = split_multipart(r.content_type, r.body);
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[0].headers[0], "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"");
    EXPECT_EQ(parts[0].headers[1], "Content-Type: " + type);
    EXPECT_EQ(parts[2].content, language);
  }
}

TEST_F(SttTest, AnswersAreReadStrictlyWithOtherMembersSkipped) {
  struct Case {
    std::string body;
    std::optional<WhisperServerResponse> expected;  // none: the parsing failure
  };
  const Case cases[] = {
      {R"({"segments":[{"text":"x","t0":0}],"text":"  Velmora, pause","language":"Russian","x":{"text":1}})",
       WhisperServerResponse{"  Velmora, pause", "Russian"}},
      {R"({"text":""})", WhisperServerResponse{"", std::nullopt}},
      {R"({"text":"a","language":null})", WhisperServerResponse{"a", std::nullopt}},
      {" {\"text\":\"a\"}\n", WhisperServerResponse{"a", std::nullopt}},
      {R"({"language":"en"})", std::nullopt},
      {R"({"text":"a"} {"text":"b"})", std::nullopt},
      {R"({"text":"a","text":"b"})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {R"({"text":"a","language":3})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  auto client = build_whisper_client(fake.base());
  auto path = wav();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.reply(200, c.body);
    auto answer = transcribe_wav(client, path, "auto");
    if (c.expected) {
      ASSERT_TRUE(answer) << full_error_text(answer.error());
      EXPECT_EQ(*answer, *c.expected);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "parsing whisper.cpp server response as JSON");
      EXPECT_EQ(answer.error().causes.size(), 1u);
    }
  }
}

TEST_F(SttTest, EachFailedStepHasItsMessage) {
  auto path = wav();
  // A missing file fails before any connection.
  auto missing = transcribe_wav(build_whisper_client(fake.base()), dir.path() / "gone.wav", "auto");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "attaching " + (dir.path() / "gone.wav").string() + " to whisper.cpp server request");
  EXPECT_NE(full_error_text(missing.error()).find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());

  auto bad_url = transcribe_wav(build_whisper_client("not a url"), path, "auto");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message, "calling local whisper.cpp server at not a url/inference");

  // A port held bound but never listened on: connections are refused.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), size), 0);
  ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size);
  const auto port = std::to_string(ntohs(address.sin_port));
  auto nobody = transcribe_wav(build_whisper_client("http://127.0.0.1:" + port + "/"), path, "auto");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "calling local whisper.cpp server at http://127.0.0.1:" + port + "/inference");

  // A password in the address never reaches the message.
  auto secret = transcribe_wav(build_whisper_client("http://me:s3cret@127.0.0.1:" + port), path, "auto");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "calling local whisper.cpp server at http://127.0.0.1:" + port + "/inference");
  ::close(held);

  fake.reply(500, R"({"text":"still here"})");
  auto status = transcribe_wav(build_whisper_client(fake.base()), path, "auto");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "whisper.cpp server returned an error status");
  EXPECT_NE(full_error_text(status.error()).find("500"), std::string::npos);

  fake.reply(200, "");
  auto empty = transcribe_wav(build_whisper_client(fake.base()), path, "auto");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "parsing whisper.cpp server response as JSON");
}

// A speech server that holds its head, then its body, for the times given
// (a minute stands for never).
struct SlowWhisper {
  SlowWhisper(std::chrono::milliseconds head_hold, std::chrono::milliseconds body_hold) {
    server.routes().Post("/inference", [this, head_hold, body_hold](const httplib::Request&, httplib::Response& res) {
      if (server.wait_for_shutdown(head_hold)) return;
      res.set_chunked_content_provider("application/json", [this, body_hold](std::size_t, httplib::DataSink& sink) {
        if (server.wait_for_shutdown(body_hold)) return false;
        constexpr std::string_view answer = R"({"text":" pause"})";
        sink.write(answer.data(), answer.size());
        sink.done();
        return true;
      });
    });
    server.start();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  platform::testkit::FakeServer server;
};

TEST_F(SttTest, TheHeadAndThenTheBodyEachHaveTheWholeLimit) {
  using namespace std::chrono_literals;
  // Each hold takes about half the limit, so that a loaded machine's delays keep
  // well within it; together they pass it.
  const platform::http::Timeouts limits{.connect = 3s, .head = 3s, .body = 3s};
  struct Case {
    std::chrono::milliseconds head_hold, body_hold;
    std::string outcome;
  };
  const Case cases[] = {
      {1600ms, 1600ms, " pause"},
      {60s, 0ms, "calling local whisper.cpp server at "},
      {0ms, 60s, "parsing whisper.cpp server response as JSON"},
  };
  auto path = wav();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    SlowWhisper slow(c.head_hold, c.body_hold);
    auto answer = transcribe_wav(build_whisper_client(slow.base(), limits), path, "auto");
    if (answer) {
      EXPECT_EQ(answer->text, c.outcome);
    } else {
      EXPECT_TRUE(answer.error().message.starts_with(c.outcome)) << full_error_text(answer.error());
    }
  }
}

}  // namespace
}  // namespace voice_core
