// The catalogue's HTTP client: its settings and the one-line failure texts,
// which never carry the address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "desktop/catalogue/catalogue_sources.hpp"
#include "platform/testkit/fake_server.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using platform::testkit::FakeServer;
using platform::testkit::ScopedRedirect;
using platform::testkit::TestAuthority;

// The test authority, the redirect and url() share this name, so a request for it reaches the
// local server over https.
constexpr const char* kHost = "api.catalogue.test";

// Runs the client against a local server whose routes each answer or fail in one particular way.
// Members are built in the order declared, before the constructor body adds the routes and starts
// the server.
class CatalogueHttpTest : public ::testing::Test {
 protected:
  CatalogueHttpTest() {
    auto& r = server_.routes();
    // Echoes two request headers. A missing one reads as an empty string, so the bar shows which
    // of them arrived.
    r.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Extra"), "text/plain");
    });
    r.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("{\"tracks\":[]}", "application/json");
    });
    // Nothing goes out until the handler returns, so the client is still waiting for the head when
    // its limit ends.
    r.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      server_.wait_for_shutdown(10s);
      res.set_content("late", "text/plain");
    });
    r.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // The head and five bytes arrive before the stall, so here the limit ends while the body is
      // being read.
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        server_.wait_for_shutdown(10s);
        return false;
      });
    });
    r.Get("/broken-body", [](const httplib::Request&, httplib::Response& res) {
      // Promises 100 bytes and stops after 5, so the body breaks off at once instead of timing
      // out.
      res.set_content_provider(100, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        return false;
      });
    });
    // 300 MiB of JSON-looking bytes, sent while the client takes them.
    r.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        // One MiB of spaces, built once and reused. Spaces after the bracket are legal JSON, so
        // the content gives no reason to stop early.
        static const std::string piece(1 << 20, ' ');
        if (!sink.write("[", 1)) return false;
        for (int i = 0; i < 300; ++i) {
          // A failed write means the client has gone. Leaving here keeps sent_ to the pieces that
          // were accepted.
          if (!sink.write(piece.data(), piece.size())) return false;
          sent_ += piece.size();
        }
        sink.done();
        return true;
      });
    });
    server_.start();
  }

  // The parse result is used unchecked, so the path must start with a slash and form a valid
  // address.
  platform::Url url(std::string_view path) const { return *platform::Url::parse(std::string("https://") + kHost + std::string(path)); }

  // Written by the server's thread and read by the test, hence atomic. It is declared before
  // server_ so that it outlives it, as members are destroyed in reverse order.
  std::atomic<std::size_t> sent_ = 0;
  TestAuthority pki_{{kHost}};
  FakeServer server_{pki_};
  ScopedRedirect redirect_{pki_, {{kHost, server_.port()}}};
};

TEST_F(CatalogueHttpTest, OneSearchesClientSendsItsUserAgentAndHasSevenSecondsEachWay) {
  const CatalogueHttp client = build_catalogue_client();
  EXPECT_EQ(client.options().user_agent, "Tavilune/0.1");
  EXPECT_EQ(client.options().timeouts.head, std::chrono::milliseconds(7000));
  EXPECT_EQ(client.options().timeouts.body, std::chrono::milliseconds(7000));
  auto body = client.get(url("/ok"), {{"X-Extra", "yes"}});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "Tavilune/0.1|yes");
  // A caller's User-Agent replaces the default instead of being sent beside it.
  auto replaced = client.get(url("/ok"), {{"User-Agent", "Other/1"}});
  EXPECT_EQ(*replaced, "Other/1|");
}

TEST_F(CatalogueHttpTest, FailureTextsNameTheFailureNotTheAddress) {
  // A short limit stands for the 7 s one, still long enough for the set-up
  // and the head of a stalled body on a loaded machine; the slow answers hold
  // out longer.
  const CatalogueHttp patient(10s);
  const CatalogueHttp hurried(3s);
  struct Case {
    // A reference, so both clients must outlive the list of cases.
    const CatalogueHttp& client;
    std::string path;
    std::string text;
  };
  // The text depends on the stage that failed. A limit reached before the head reads as a sending
  // error and one reached in the body as a decoding error, while a body cut short has its own
  // text. A status without a known phrase, such as 599, gets a placeholder.
  const std::vector<Case> cases = {
      {patient, "/status/503", "HTTP status server error (503 Service Unavailable)"},
      {patient, "/status/404", "HTTP status client error (404 Not Found)"},
      {patient, "/status/599", "HTTP status server error (599 <unknown status code>)"},
      {patient, "/broken-body", "request or response body error"},
      {hurried, "/slow-head", "error sending request"},
      {hurried, "/slow-body", "error decoding response body"},
  };
  for (const Case& c : cases) {
    auto body = c.client.get(url(c.path));
    ASSERT_FALSE(body) << c.path;
    EXPECT_EQ(body.error(), c.text) << c.path;
  }
  // Port 1 on the local machine must have no listener. The refused connection gives the same text
  // as a late head, with neither host nor port in it.
  auto refused = patient.get(*platform::Url::parse("https://127.0.0.1:1/x"));
  EXPECT_EQ(refused.error(), "error sending request");
}

TEST_F(CatalogueHttpTest, AnAnswerPastTheJsonLimitIsCutThere) {
  // A generous limit, so that size and not time ends the transfer. The text checked below differs
  // from that of a body that timed out.
  const CatalogueHttp client(20s);
  auto body = client.get(url("/huge"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "request or response body error");
  // What the socket buffers took beyond the limit, not the 300 MiB.
  EXPECT_LT(sent_.load(), std::size_t{64} << 20);
}

TEST_F(CatalogueHttpTest, AStatusIsAnAnswerWhenTheCallerReadsTheBodyAnyway) {
  const CatalogueHttp client(20s);
  // The last argument turns off the status check: a 500 returns its body, where the default call
  // reports a server error.
  auto body = client.get(url("/status/500"), {}, false);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{\"tracks\":[]}");
}

TEST_F(CatalogueHttpTest, AHeaderValueThatCannotBeSentFailsBeforeSending) {
  const CatalogueHttp client(20s);
  // The second value needs its explicit length of 10, since a plain literal would end at the zero
  // byte and become a valid header.
  for (const std::string& bad : {std::string("Bearer a\nb"), std::string("Bearer a\0b", 10), std::string("Bearer \x7f"),
                                 std::string("Bearer \x01")}) {
    auto body = client.get(url("/ok"), {{"Authorization", bad}});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "builder error");
  }
  // A tab and bytes above 0x7f, here a UTF-8 é, are allowed, so the check must not refuse
  // everything outside printable ASCII.
  EXPECT_TRUE(client.get(url("/ok"), {{"Authorization", "Bearer a\tb \xc3\xa9"}}));
}

TEST(CatalogueDecode, AnythingButTheDocumentIsAnUndecodableBody) {
  EXPECT_EQ(decode_catalogue_answer<std::vector<int>>("<html>").error(), "error decoding response body");
  // A complete first document is not enough: anything but white space after it makes the body
  // undecodable.
  EXPECT_EQ(decode_catalogue_answer<std::vector<int>>("[1] [2]").error(), "error decoding response body");
  EXPECT_EQ(*decode_catalogue_answer<std::vector<int>>(" [1,2] \n"), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace desktop
