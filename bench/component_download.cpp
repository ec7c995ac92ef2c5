// A 200 MiB component artifact fetched over loopback https with its
// verification, beside `curl -o` of the same file followed by `sha256sum`.
// Both talk to one in-process server; ours also checks the size, hashes the
// finished file, flushes it to the disk and swaps it into place.
//
//   component_download [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "desktop/core/components.hpp"
#include "platform/testkit/fake_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fill loop writes 8 bytes at a time with no check for a remainder, so this size must stay a
// multiple of 8.
constexpr std::size_t kSize = 200u * 1024 * 1024;
// The .test domain is reserved and has no public address, so both clients must be redirected to
// the loopback server to reach it.
constexpr const char* kHost = "files.example.test";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The samples must not be empty. The default of five rounds gives index 2 after sorting, and an
// even count gives the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
  // The route handler and its content provider each hold a share of this buffer, so it outlives
  // any transfer still reading from it.
  auto content = std::make_shared<std::string>(kSize, '\0');
  std::uint64_t x = 88172645463325252ull;
  // The xorshift generator fills the file from its first byte, as no file signature has to be kept
  // here. Its seed must not be zero, or every word would be zero.
  for (std::size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(content->data() + i, &x, 8);
  }
  // The expected digest comes from the bytes in memory before any round starts, so computing it
  // adds nothing to the measured times.
  const std::string digest = base::hex_lower(base::sha256(*content));

  platform::testkit::TestAuthority pki({kHost});
  platform::testkit::FakeServer server(pki);
  server.routes().Get("/big.bin", [content](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content->size(), "application/octet-stream",
                             [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(content->data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  server.start();
  // The redirect is an object that must stay in scope for all rounds, since our download runs in
  // this process and uses the plain https address.
  platform::testkit::ScopedRedirect redirect(pki, {{kHost, server.port()}});
  const std::string url = std::string("https://") + kHost + "/big.bin";
  // The size and digest describe exactly the bytes being served. If either differed from the
  // content, the verification would reject the download.
  const components::ComponentArtifact artifact{"models/big.bin", url, kSize, digest, std::nullopt, std::nullopt,
                                               std::nullopt};

  std::vector<double> ours, peer, transfer_only;
  for (int round = 0; round < rounds; ++round) {
    {
      // A fresh root each round means that no finished or partial file from an earlier round is
      // there to be reused.
      base::testing::TempDir root;
      const auto start = Clock::now();
      auto done = desktop::download_component_artifact(nullptr, "big", artifact, root.path());
      ours.push_back(seconds_since(start));
      if (!done) {
        std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
        return 1;
      }
    }
    {
      base::testing::TempDir root;
      const fs::path file = root.path() / "big.bin";
      const std::string curl = "curl -sS --fail --connect-to " + std::string(kHost) + ":443:127.0.0.1:" +
                               std::to_string(server.port()) + " --cacert " + pki.ca_file().string() + " -o " +
                               file.string() + " " + url;
      // The && runs the hash only after a successful transfer and passes on either failure. The
      // sum goes to a file to keep it out of the report.
      const std::string sum = " && sha256sum " + file.string() + " > " + (root.path() / "sum").string();
      auto start = Clock::now();
      if (std::system((curl + sum).c_str()) != 0) {
        std::fprintf(stderr, "curl or sha256sum failed\n");
        return 1;
      }
      peer.push_back(seconds_since(start));
      // The same transfer runs again without the hash, over the file just written. Its gap to the
      // time above is roughly what sha256sum costs.
      start = Clock::now();
      if (std::system(curl.c_str()) != 0) return 1;
      transfer_only.push_back(seconds_since(start));
    }
  }
  const double mib = kSize / (1024.0 * 1024.0);
  const double a = median(ours), b = median(peer);
  std::printf("200 MiB over loopback https, median of %d\n", rounds);
  std::printf("download_component_artifact: %.2f s (%.0f MiB/s)\n", a, mib / a);
  std::printf("curl -o + sha256sum:         %.2f s (%.0f MiB/s)\n", b, mib / b);
  std::printf("(curl -o alone:              %.2f s)\n", median(transfer_only));
  // The ratio is taken against curl with the hash, because our time includes verification too.
  // Below 1 means that ours was faster.
  std::printf("ours / peer: %.2f\n", a / b);
  return 0;
}
