/*
 * Runs the HTTP client end to end against servers inside the test process, and checks answers,
 * error texts, time limits and who sees which header. Most cases share a fixture that registers
 * the routes, starts one TLS server and leads two host names to its port, so a case only builds a
 * request and passes it to send, send_streaming or open_stream. The cases that compare origins or
 * redirect rules start their own plain http servers on loopback ports instead. Handlers run on
 * server threads, so what they learn comes back through a locked variable, an atomic counter or a
 * Flag.
 */
#include "platform/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/testkit/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::Method;
using platform::http::Request;
using platform::http::Stream;
using platform::http::Timeouts;
using platform::testkit::FakeServer;
using platform::testkit::ScopedRedirect;
using platform::testkit::TestAuthority;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Byte i is 'a' + i % 26, so pattern(28) ends in "zab". Handlers and tests both build their text
// here; a slice taken at a wrong offset differs unless it is off by a multiple of 26.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Something a test waits for from a server thread, with a generous bound.
class Flag {
 public:
  // Nothing puts the flag back to false, so a set that comes before the wait is not lost.
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false if the limit runs out first. The predicate is tested before sleeping and after
  // each wake-up, which covers both an early set and a spurious wake.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// gtest builds a new fixture for each test, so the server, the flags and the recorded header start
// fresh.
class HttpTest : public ::testing::Test {
 protected:
  // The members exist before this body runs. Routes go in first and start() comes last, so no
  // request meets a half-filled table.
  HttpTest() {
    auto& r = server.routes();
    // Each request takes one off the number, so /hop/N costs N redirects: /hop/2 goes to /hop/1,
    // then to /hop/0, which answers.
    r.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hop/" + std::to_string(left - 1));
    });
    r.Get("/to-cdn", [](const httplib::Request&, httplib::Response& res) {
      // The other name leads to the same server, so the hop changes hosts and still lands on a
      // route that answers.
      res.set_redirect("https://cdn.example.test/hop/0");
    });
    r.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
    // Relies on nothing listening on port 1 of the loopback address.
    r.Get("/to-nowhere", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/"); });
    r.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      // Holds back even the head. The 20 s are above the 10 s that a timed-out call may take in
      // the tests, so a client that merely waited for the server would be noticed.
      server.wait_for_shutdown(20s);
      res.status = 500;
    });
    r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [this](std::size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes already written, so 0 marks the first call. The 1000 bytes
        // go out once, the next call blocks, and its false breaks the body off instead of ending
        // it properly.
        if (offset == 0) return sink.write(pattern(1000).data(), 1000);
        server.wait_for_shutdown(20s);
        return false;
      });
    });
    r.Get("/range", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler's thread writes what the test thread reads later, so both hold seen_mutex.
        std::lock_guard lock(seen_mutex);
        seen_range = req.get_header_value("Range");
      }
      // The handler gives all 4096 bytes; httplib cuts out the range asked for and sets the status
      // to 206.
      res.set_content(pattern(4096), "application/octet-stream");
    });
    r.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(pattern(std::stoul(req.matches[1])), "application/octet-stream");
    });
    r.Get("/gated", [this](const httplib::Request&, httplib::Response& res) {
      // No length is announced: the body goes out chunked, which is why the client reports no
      // content length for this route.
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        // Keeps the second part back until the test sets the gate, or for the Flag's default limit
        // of 10 s at most.
        gate.wait();
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    r.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/aac", [this](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk = pattern(16384);
        // This body has no end of its own. A write fails once the client has closed its side; the
        // shutdown check lets the handler finish with the server. Both set client_gone, so the
        // flag speaks for the client only while the server is still up.
        if (!sink.write(chunk.data(), chunk.size()) || server.shutting_down()) {
          client_gone.set();
          return false;
        }
        return true;
      });
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Repeat", "one");
      // httplib adds a second field here and does not replace the first, so the answer carries
      // both values in this order.
      res.set_header("X-Repeat", "two");
      res.set_content("no such track", "text/plain");
    });
    // Answers with the method on the first line, one "name: value" line per header, an empty line
    // and then the body, so a test can look for a header as a whole line.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string text = req.method + "\n";
      for (const auto& [name, value] : req.headers) text += name + ": " + value + "\n";
      text += "\n" + req.body;
      res.set_content(text, "text/plain");
    };
    r.Get("/echo", echo);
    r.Post("/echo", echo);
    server.start();
  }

  // The path is joined on as it is, so it has to begin with a slash.
  std::string url(std::string_view path) const { return "https://api.example.test" + std::string(path); }

  static Request get(std::string u) {
    Request req;
    req.url = std::move(u);
    return req;
  }

  // The order of these three matters, as members are built in the order they are declared: server
  // takes pki, and redirect takes pki and the server's port, which is asked for before start()
  // runs.
  TestAuthority pki{{"api.example.test", "cdn.example.test"}};
  FakeServer server{pki};
  ScopedRedirect redirect{pki, {{"api.example.test", server.port()}, {"cdn.example.test", server.port()}}};
  Flag gate;
  Flag client_gone;
  std::mutex seen_mutex;
  std::string seen_range;
};

// The scheme is quoted in lower case whatever the URL used, so "FTP" comes back as "ftp". An
// address without a scheme fails earlier, as an invalid URL, and only the start of that text is
// compared.
TEST_F(HttpTest, OnlyHttpAndHttpsUrlsAreFetched) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"file:///etc/hostname", "unsupported URL scheme \"file\": only http and https are fetched"},
      {"FTP://api.example.test/track.mp3", "unsupported URL scheme \"ftp\": only http and https are fetched"},
      {"gopher://api.example.test/", "unsupported URL scheme \"gopher\": only http and https are fetched"},
      {"api.example.test/no-scheme", "invalid URL: "},
  };
  Client client;
  for (const auto& c : cases) {
    auto res = client.send(get(c.url));
    ASSERT_FALSE(res) << c.url;
    EXPECT_THAT(res.error(), StartsWith(c.error)) << c.url;
  }
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTenTimesAndOnlyToHttp) {
  struct Case {
    std::string path;
    bool ok;
    std::string final_url_or_error;
  };
  // The limit is inclusive: /hop/10 needs exactly ten redirects and arrives, /hop/11 would need
  // one more and fails.
  const Case cases[] = {
      {"/hop/10", true, "https://api.example.test/hop/0"},
      {"/to-cdn", true, "https://cdn.example.test/hop/0"},
      {"/hop/11", false, std::string(platform::http::kRedirectFailed) + "Maximum (10) redirects followed"},
      {"/to-file", false, std::string(platform::http::kRedirectFailed)},
  };
  Client client;
  for (const auto& c : cases) {
    auto res = client.send(get(url(c.path)));
    ASSERT_EQ(res.has_value(), c.ok) << c.path << ": " << (res ? res->body : res.error());
    if (c.ok) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "arrived");
      EXPECT_EQ(res->url, c.final_url_or_error);
    } else {
      EXPECT_THAT(res.error(), StartsWith(c.final_url_or_error)) << c.path;
      // The table holds only the common prefix for /to-file, so this asks for the cause as well:
      // the limit or the refused scheme.
      EXPECT_THAT(res.error(), ::testing::AnyOf(HasSubstr("Maximum"), HasSubstr("file"))) << c.path;
    }
    // The stream form refuses the same redirects before answering a head.
    auto stream = client.open_stream(get(url(c.path)));
    EXPECT_EQ(stream.has_value(), c.ok) << c.path;
  }
}

// The redirect itself was allowed and followed, so the error must carry the transport's cause and
// not the prefix that marks a refused redirect.
TEST_F(HttpTest, ARedirectToAnAddressThatRefusesIsAFailedConnectionNotAFailedRedirect) {
  auto res = Client().send(get(url("/to-nowhere")));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error(), ::testing::Not(StartsWith(std::string(platform::http::kRedirectFailed))));
  EXPECT_THAT(res.error(), HasSubstr("Connection refused"));
}

TEST(HttpRedirects, CredentialsNeverCrossToAnotherOrigin) {
  // Two origins that differ only in their port; the second one records the
  // credentials it is shown.
  FakeServer other;
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  other.routes().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    // An absent field reads as an empty string, so "" in the list means that the request came
    // without credentials.
    seen.push_back(req.get_header_value("Authorization"));
    res.set_content("landed", "text/plain");
  });
  other.start();
  FakeServer first;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port()) + "/landing";
  first.routes().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(elsewhere); });
  first.routes().Get("/home", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  first.routes().Get("/stay", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/home"); });
  first.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(first.port());

  Client client;
  Request away;
  away.url = base + "/away";
  away.headers.add("Authorization", "Bearer secret-token");
  auto res = client.send(away);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "landed");
  {
    std::lock_guard lock(seen_mutex);
    // The single entry shows that the landing page was really asked for; the empty string below
    // says nothing without it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "");
  }
  // The same origin keeps them.
  Request stay = away;
  // The copy still carries the Authorization field. /stay redirects by path alone, so scheme, host
  // and port do not change, and /home answers with the field it received.
  stay.url = base + "/stay";
  auto home = client.send(stay);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(home->body, "Bearer secret-token");
}

TEST_F(HttpTest, PeersAreVerified) {
  Client client;
  {
    // A host the certificate does not name.
    ScopedRedirect other(pki, {{"other.example.test", server.port()}});
    // The name leads to the running server, so the connection is made and it is the check of the
    // name that fails.
    auto res = client.send(get("https://other.example.test/hop/0"));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error(), HasSubstr("other.example.test"));
  }
  {
    // Only the system's authorities.
    ScopedRedirect keep_routes(pki, {{"api.example.test", server.port()}});
    ::unsetenv("TAVILUNE_CA_BUNDLE");
    // With the variable unset the client does not know the test's own authority, and the server
    // that other tests reach is refused.
    auto res = client.send(get(url("/hop/0")));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error(), HasSubstr("certificate"));
  }
  {
    // An authority nobody trusts.
    TestAuthority stranger({"api.example.test"});
    FakeServer impostor(stranger);
    impostor.start();
    // The impostor's certificate does name the host, so only its issuer can give it away.
    ScopedRedirect to_impostor(pki, {{"api.example.test", impostor.port()}});
    auto res = client.send(get(url("/hop/0")));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error(), HasSubstr("certificate"));
  }
  {
    ScopedRedirect keep_routes(pki, {{"api.example.test", server.port()}});
    ::setenv("TAVILUNE_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    auto res = client.send(get(url("/hop/0")));
    ASSERT_FALSE(res);
    // A bundle that cannot be opened fails the call with its path and cause; the client does not
    // fall back on the system's authorities.
    EXPECT_EQ(res.error(), "TAVILUNE_CA_BUNDLE /nonexistent/ca.pem: No such file or directory");
  }
}

TEST_F(HttpTest, TransportFailuresNameTheirCause) {
  // A port that was free a moment ago refuses the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free one. getsockname then tells
  // which, and closing the socket, which never listened, leaves nobody there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int closed_port = ntohs(addr.sin_port);
  ::close(fd);

  // Leads the fixture's host name to the closed port for this test, so the usual URL can be used.
  ScopedRedirect nowhere(pki, {{"api.example.test", closed_port}});
  auto res = Client().send(get(url("/hop/0")));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error(), HasSubstr("Connection refused"));
}

TEST(HttpRedirects, ARequestThatNamesItsRulesFollowsOnlyRedirectsThatKeepThem) {
  // The first server sends every request to the second, which counts them.
  FakeServer second;
  // Atomic because handlers add to it on server threads while the test thread resets and reads it.
  std::atomic<int> reached{0};
  second.routes().Get("/landing", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("landed", "text/plain");
  });
  second.start();
  FakeServer first;
  const int second_port = second.port();
  first.routes().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(second_port) + "/landing");
  });
  first.routes().Get("/unknown", [](const httplib::Request&, httplib::Response& res) {
    // Names under .invalid never resolve, so an error about the lookup would show that the rule
    // was asked too late.
    res.set_redirect("http://corvash-test.invalid/landing");
  });
  first.start();
  const std::string away = "http://127.0.0.1:" + std::to_string(first.port()) + "/away";
  // The rule sees the target's port, as the transfer reads it.
  auto port_is = [](int port) {
    // Captures the port by value, since the rule outlives this call and its parameter.
    return [port](const platform::Url& target) { return target.port() == port; };
  };

  struct Case {
    const char* name;
    std::function<bool(const platform::Url&)> rule;
    bool follows;
  };
  const Case cases[] = {
      {"no rule", nullptr, true},
      {"a rule the target keeps", port_is(second_port), true},
      // The first address itself is the caller's to check.
      {"a rule the target breaks", port_is(first.port()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls below count into it: two arrivals when the redirect is followed, none when it is
    // refused, so a refused target must not even be contacted.
    reached = 0;
    Request request;
    request.url = away;
    request.redirect_allowed = c.rule;
    auto res = Client().send(request);
    auto stream = Client().open_stream(request);
    if (c.follows) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->body, "landed");
      EXPECT_TRUE(stream);
      EXPECT_EQ(reached, 2);
    } else {
      ASSERT_FALSE(res);
      // The text names the target by scheme and host only, without port or path.
      EXPECT_EQ(res.error(), std::string(platform::http::kRedirectFailed) + "not allowed to go to http://127.0.0.1");
      EXPECT_FALSE(stream);
      EXPECT_EQ(reached, 0);
    }
  }
  // Refused before its name is even looked up.
  Request unknown;
  unknown.url = "http://127.0.0.1:" + std::to_string(first.port()) + "/unknown";
  // The target names no port, so it does not match the second server's and the rule turns it down.
  unknown.redirect_allowed = port_is(second_port);
  auto res = Client().send(unknown);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), std::string(platform::http::kRedirectFailed) + "not allowed to go to http://corvash-test.invalid");
}

TEST_F(HttpTest, TimeLimitsEndTheCall) {
  struct Case {
    std::string path;
    Timeouts limits;
    std::string error;
  };
  // Each row sets a single limit, and the text tells which one ended the call. /silent sends no
  // head, so it runs into the head or total limit; /stall sends a head and 1000 bytes, so it gets
  // as far as the stall and body limits.
  const Case cases[] = {
      {"/silent", {.head = 300ms}, std::string(platform::http::kHeadTimedOut)},
      {"/silent", {.total = 300ms}, "Operation timed out after"},
      {"/stall", {.stall = 300ms}, "no data received for 300 ms"},
      {"/stall", {.body = 300ms}, "response body not complete within 300 ms"},
  };
  for (const auto& c : cases) {
    Client client(ClientOptions{.timeouts = c.limits});
    auto started = std::chrono::steady_clock::now();
    auto res = client.send(get(url(c.path)));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(res) << c.error;
    EXPECT_THAT(res.error(), StartsWith(c.error));
    // The lower bound catches a limit that fires early; the upper one shows that the client gave
    // up and not the server, which holds on for 20 s.
    EXPECT_GE(took, 300ms) << c.error;
    EXPECT_LT(took, 10s) << c.error;
  }
}

TEST_F(HttpTest, RequestTimeoutsReplaceTheClients) {
  Client client(ClientOptions{.timeouts = {.head = 60s}});
  Request req = get(url("/silent"));
  // The client's own 60 s are longer than the server's 20 s wait, so a head timeout can only come
  // from these 200 ms.
  req.timeouts = Timeouts{.head = 200ms};
  auto res = client.open_stream(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), platform::http::kHeadTimedOut);
}

TEST_F(HttpTest, StalledBodyHandsOverWhatArrivedThenFails) {
  // The limit counts from the start too: up to the stall, no pause of a
  // loaded build's handshake or of the server between head and first bytes
  // may reach it (300 ms did on a sanitizer build with sixteen tests to a
  // core).
  Client client(ClientOptions{.timeouts = {.stall = 3000ms}});
  std::string got;
  auto res = client.send_streaming(get(url("/stall")), [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "no data received for 3000 ms");
  // The callback had the 1000 bytes before the stall was noticed, so a caller must expect a failed
  // call to have delivered part of a body.
  EXPECT_EQ(got, pattern(1000));
}

TEST_F(HttpTest, RangeRequestsAskFromTheGivenByte) {
  struct Case {
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::string header;
    std::string body;
  };
  const std::string whole = pattern(4096);
  // Both ends are inclusive: 10 to 19 is ten bytes, hence substr(10, 10), whose second number is a
  // length. Without an end the range runs to the last byte, so a start of 1000 yields 4096 - 1000
  // = 3096 bytes. A start of 0 still sends the header.
  const Case cases[] = {
      {1000, std::nullopt, "bytes=1000-", whole.substr(1000)},
      {0, std::nullopt, "bytes=0-", whole},
      {10, 19, "bytes=10-19", whole.substr(10, 10)},
  };
  Client client;
  for (const auto& c : cases) {
    Request req = get(url("/range"));
    req.range_start = c.start;
    req.range_end = c.end;
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error();
    {
      std::lock_guard lock(seen_mutex);
      EXPECT_EQ(seen_range, c.header);
    }
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, c.body);
    // This is the length of the part that was sent, not of the whole 4096 bytes.
    EXPECT_EQ(res->content_length, c.body.size());
  }
}

TEST_F(HttpTest, ErrorStatusIsAResponseWithItsBodyAndHeaders) {
  auto res = Client().send(get(url("/missing")));
  // A 404 is a finished exchange, so the result holds a value; callers have to ask is_success() to
  // tell it from a good answer.
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->is_success());
  EXPECT_EQ(platform::http::reason_phrase(res->status), "Not Found");
  EXPECT_EQ(res->body, "no such track");
  EXPECT_EQ(res->headers.get("content-type"), "text/plain");
  // Names are matched without regard to case, and repeated fields keep the order in which they
  // were sent.
  EXPECT_THAT(res->headers.get_all("x-REPEAT"), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(res->url, url("/missing"));
}

TEST_F(HttpTest, BodyLongerThanTheLimitFailsTheCall) {
  Client client;
  Request req = get(url("/bytes/65536"));
  // The limit is inclusive: 65536 bytes pass, and one more fails the whole call instead of
  // returning a shortened body.
  req.max_body_size = 65536;
  auto at_limit = client.send(req);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), 65536u);

  req.url = url("/bytes/65537");
  auto over = client.send(req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body is longer than 65536 bytes");
}

TEST_F(HttpTest, HeadersUserAgentAndMethods) {
  // Keeps empty lines, and takes a last piece without a line break: "POST\n\nhi" gives "POST", ""
  // and "hi".
  auto lines = [](const std::string& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
      auto nl = body.find('\n', at);
      if (nl == std::string::npos) nl = body.size();
      out.push_back(body.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  };
  using ::testing::Contains;
  using ::testing::Not;

  Client radio(ClientOptions{.user_agent = "Tavilune/0.1", .default_headers = {{"Icy-MetaData", "0"}}});
  auto plain = radio.send(get(url("/echo")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_THAT(lines(plain->body), Contains("User-Agent: Tavilune/0.1"));
  EXPECT_THAT(lines(plain->body), Contains("Icy-MetaData: 0"));

  Request own = get(url("/echo"));
  own.headers.add("User-Agent", "Tavilune/0.1.6 (desktop music player)");
  own.headers.add("Icy-MetaData", "1");
  auto replaced = radio.send(own);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_THAT(lines(replaced->body), Contains("User-Agent: Tavilune/0.1.6 (desktop music player)"));
  // Contains compares whole lines, so the longer value above, which begins with the same text,
  // does not match. The check shows that the request's field replaced the client's default and was
  // not added to it.
  EXPECT_THAT(lines(replaced->body), Not(Contains("User-Agent: Tavilune/0.1")));
  EXPECT_THAT(lines(replaced->body), Contains("Icy-MetaData: 1"));
  EXPECT_THAT(lines(replaced->body), Not(Contains("Icy-MetaData: 0")));

  auto anonymous = Client().send(get(url("/echo")));
  ASSERT_TRUE(anonymous) << anonymous.error();
  // With neither the option nor a header of its own, the client sends no User-Agent at all.
  EXPECT_THAT(anonymous->body, Not(HasSubstr("User-Agent")));

  Request post = get(url("/echo"));
  post.method = Method::Post;
  post.headers.add("Content-Type", "application/json");
  post.body = R"({"prompt":"hi"})";
  auto posted = Client().send(post);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(lines(posted->body).front(), "POST");
  EXPECT_THAT(lines(posted->body), Contains("Content-Type: application/json"));
  EXPECT_EQ(lines(posted->body).back(), R"({"prompt":"hi"})");

  Request head = get(url("/echo"));
  // httplib serves HEAD through the GET route, so the echo handler runs but its text is not sent.
  head.method = Method::Head;
  auto headed = Client().send(head);
  ASSERT_TRUE(headed) << headed.error();
  EXPECT_EQ(headed->status, 200);
  EXPECT_EQ(headed->body, "");

  // A line break in a value would smuggle a field of its own.
  Request smuggle = get(url("/echo"));
  smuggle.headers.add("Authorization", "Bearer x\r\nX-Admin: 1");
  auto refused = Client().send(smuggle);
  ASSERT_FALSE(refused);
  // The error names the field but leaves out its value, which may be a credential.
  EXPECT_EQ(refused.error(), "invalid header field \"Authorization\"");
}

TEST_F(HttpTest, StreamAnswersTheHeadFirstAndReadsWithABoundedWait) {
  // The Client is a temporary that is gone after this line; the stream must go on working without
  // it.
  auto stream = Client().open_stream(get(url("/gated")));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(stream->head().content_length, std::nullopt);

  std::string got;
  char buf[64];
  // Everything the server sent before the gate.
  while (got.size() < 5) {
    // One read may bring fewer than the five bytes, so the loop collects them whatever the split.
    auto r = stream->read(buf, 60s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->kind, Stream::Read::Kind::Data);
    got.append(buf, r->size);
  }
  EXPECT_EQ(got, "first");
  auto idle = stream->read(buf, 200ms);
  ASSERT_TRUE(idle) << idle.error();
  // A wait that runs out is no error: the read succeeds with the kind Waiting, and the same stream
  // can be read again.
  EXPECT_EQ(idle->kind, Stream::Read::Kind::Waiting);

  gate.set();
  for (;;) {
    auto r = stream->read(buf, 60s);
    ASSERT_TRUE(r) << r.error();
    if (r->kind == Stream::Read::Kind::End) break;
    got.append(buf, r->size);
  }
  EXPECT_EQ(got, "firstsecond");
}

TEST_F(HttpTest, LargeBodyStreamsWhole) {
  // 3145745 bytes. The extra 17 leave a remainder for a buffer of any larger power of two, so a
  // lost last piece would show.
  const std::size_t size = 3 * 1024 * 1024 + 17;
  std::string got;
  std::size_t chunks = 0;
  auto res = Client().send_streaming(get(url("/bytes/" + std::to_string(size))), [&](std::string_view chunk) {
    got += chunk;
    ++chunks;
    return true;
  });
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->content_length, size);
  EXPECT_EQ(got, pattern(size));
  // More than one call of the callback shows that the body was passed on in pieces and not
  // gathered first.
  EXPECT_GT(chunks, 1u);
}

TEST_F(HttpTest, StoppingTheBodyClosesTheConnection) {
  // The callback refusing more data.
  std::size_t got = 0;
  auto res = Client().send_streaming(get(url("/endless")), [&](std::string_view chunk) {
    got += chunk.size();
    // Turns false once 100000 bytes are in. The server writes 16384 at a time, so that takes at
    // least seven writes, as six make 98304. Stopping this way counts as success, so the head
    // comes back as usual.
    return got < 100000;
  });
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  // The fixture's server is still running here, so the flag can only come from a failed write.
  EXPECT_TRUE(client_gone.wait()) << "the server kept sending";
}

TEST_F(HttpTest, DroppingAStreamClosesTheConnection) {
  {
    auto stream = Client().open_stream(get(url("/endless")));
    ASSERT_TRUE(stream) << stream.error();
    char buf[4096];
    // Reads some data first, so that the stream is dropped in the middle of a body; the end of
    // this block destroys it before the wait below begins.
    auto r = stream->read(buf, 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, Stream::Read::Kind::Data);
  }
  EXPECT_TRUE(client_gone.wait()) << "the server kept sending";
}

}  // namespace
