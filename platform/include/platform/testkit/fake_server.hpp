#pragma once
// Test support, header-only: stand-ins for outside web services on the
// loopback interface. Tests keep the real-looking https URL of a service;
// the connection goes to a local server whose certificate comes from a
// throw-away authority made at test time.
//
//   platform::testkit::TestAuthority pki({"api.example.test"});
//   platform::testkit::FakeServer server(pki);
//   server.routes().Get("/v1/ping", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("pong", "text/plain");
//   });
//   server.start();
//   platform::testkit::ScopedRedirect redirect(pki, {{"api.example.test", server.port()}});
//   // https://api.example.test/v1/ping now reaches `server`, verified against `pki`.
//
// A FakeServer built without an authority serves plain http (for the
// loopback servers that the program itself talks to).
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.hpp"

namespace platform::testkit {

namespace detail {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  require(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer` (self-signed when null); a leaf names `hosts`.
inline CertPtr make_certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const std::string& common_name,
                                const std::vector<std::string>& hosts, long serial) {
  CertPtr cert(X509_new());
  require(cert != nullptr, "X509_new");
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names;
    for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(x, &ctx, NID_subject_alt_name, names);
  }
  require(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

inline void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

inline std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace detail

// A certificate authority made for one test and a server certificate it
// signed for `hosts`. The authority's PEM file is a temporary file removed
// with this object.
class TestAuthority {
 public:
  explicit TestAuthority(std::vector<std::string> hosts) {
    ca_key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    server_key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    detail::require(ca_key_ && server_key_, "key generation");
    ca_ = detail::make_certificate(ca_key_.get(), nullptr, nullptr, "Corvash test authority", {}, 1);
    server_ = detail::make_certificate(server_key_.get(), ca_.get(), ca_key_.get(), hosts.at(0), hosts, 2);

    std::string pattern = (std::filesystem::temp_directory_path() / "corvash-ca-XXXXXX.pem").string();
    int fd = ::mkstemps(pattern.data(), 4);
    detail::require(fd >= 0, "mkstemps");
    ca_file_ = pattern;
    FILE* out = ::fdopen(fd, "w");
    detail::require(out != nullptr, "cannot write the authority's file");
    bool written = PEM_write_X509(out, ca_.get()) == 1;
    std::fclose(out);
    detail::require(written, "PEM_write_X509");
  }
  ~TestAuthority() {
    std::error_code ignored;
    std::filesystem::remove(ca_file_, ignored);
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  X509* server_certificate() const { return server_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }

 private:
  detail::KeyPtr ca_key_;
  detail::KeyPtr server_key_;
  detail::CertPtr ca_;
  detail::CertPtr server_;
  std::filesystem::path ca_file_;
};

// An HTTP server on 127.0.0.1 and a free port, serving on its own thread.
// Add routes with routes(), then start(). Destroying it releases handlers
// held in wait_for_shutdown and joins the server.
class FakeServer {
 public:
  // Plain http.
  FakeServer() : server_(std::make_unique<httplib::Server>()) { bind(); }
  // https with the authority's server certificate.
  explicit FakeServer(const TestAuthority& pki)
      : server_(std::make_unique<httplib::SSLServer>(pki.server_certificate(), pki.server_key())) {
    bind();
  }
  ~FakeServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& routes() { return *server_; }
  int port() const { return port_; }

  void start() {
    // A client that leaves mid-body must fail the server's write, not end
    // the test program.
    ::signal(SIGPIPE, SIG_IGN);
    auto thread = base::spawn_thread("fake-server", base::kDefaultStack, [this] { server_->listen_after_bind(); });
    if (!thread) throw std::runtime_error(thread.error());
    thread_ = std::move(*thread);
    // stop() does nothing to a server that is not listening yet, which
    // would leave the destructor joining it for ever.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("fake server: did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // For handlers that must stay silent: returns when the server is being
  // destroyed (true) or after `limit` (false).
  bool wait_for_shutdown(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, limit, [this] { return stopping_; });
  }
  bool shutting_down() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  void bind() {
    if (!server_->is_valid()) throw std::runtime_error("fake server: cannot set up");
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);  // else small TLS writes wait out delayed acknowledgements
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind a loopback port");
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  base::Thread thread_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

// Points the HTTP client's test seams at fake servers until destroyed:
// connections for each host's port (443 unless given) go to 127.0.0.1 and
// the local port, and `pki`'s authority is trusted. Not for tests that run
// requests on several threads while it is made or destroyed.
class ScopedRedirect {
 public:
  struct Route {
    std::string host;
    int local_port;
    int remote_port = 443;
  };

  ScopedRedirect(const TestAuthority& pki, std::vector<Route> routes)
      : old_connect_to_(detail::get_env("TAVILUNE_CONNECT_TO")), old_ca_(detail::get_env("TAVILUNE_CA_BUNDLE")) {
    std::string connect_to;
    for (const auto& r : routes) {
      if (!connect_to.empty()) connect_to += ',';
      connect_to += r.host + ":" + std::to_string(r.remote_port) + ":127.0.0.1:" + std::to_string(r.local_port);
    }
    ::setenv("TAVILUNE_CONNECT_TO", connect_to.c_str(), 1);
    ::setenv("TAVILUNE_CA_BUNDLE", pki.ca_file().c_str(), 1);
  }
  ~ScopedRedirect() {
    detail::set_or_unset("TAVILUNE_CONNECT_TO", old_connect_to_);
    detail::set_or_unset("TAVILUNE_CA_BUNDLE", old_ca_);
  }
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;

 private:
  std::optional<std::string> old_connect_to_;
  std::optional<std::string> old_ca_;
};

}  // namespace platform::testkit
