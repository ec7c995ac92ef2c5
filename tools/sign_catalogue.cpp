// The maintainer's catalogue signer. The private key never enters the
// repository: it lives in a file the maintainer names on the command line.
//
//   sign_catalogue keygen <key.pem>           new key (mode 0600), public key on stdout
//   sign_catalogue public-key <key.pem>       the public key as the program stores it
//   sign_catalogue sign <key.pem> <catalogue.json> [-o <out.json>]
//
// `sign` reads a catalogue (its "signature" may hold any text, even ""),
// checks its rules, signs its canonical bytes and writes it in the stored
// form; without -o it replaces the catalogue file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "components/manifest.hpp"
#include "components/signing.hpp"

namespace {

int fail(const std::string& text) {
  std::cerr << "sign_catalogue: " << text << "\n";
  return 1;
}

base::Result<components::SigningKey> read_key(const std::string& path) {
  auto pem = base::read_file(path);
  if (!pem) return base::fail(path + ": " + pem.error());
  auto key = components::SigningKey::from_pem(*pem);
  if (!key) return base::fail(path + ": " + key.error());
  return key;
}

int keygen(const std::string& path) {
  // O_EXCL: an existing key is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + base::os_error_text(errno));
  const auto key = components::SigningKey::generate();
  const std::string pem = key.to_pem();
  bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return fail(path + ": cannot write the key");
  std::cout << base::base64_encode(key.public_key()) << "\n";
  return 0;
}

int public_key(const std::string& path) {
  auto key = read_key(path);
  if (!key) return fail(key.error());
  std::cout << base::base64_encode(key->public_key()) << "\n";
  return 0;
}

int sign(const std::string& key_path, const std::string& catalogue, const std::string& out) {
  auto key = read_key(key_path);
  if (!key) return fail(key.error());
  auto text = base::read_file(catalogue);
  if (!text) return fail(catalogue + ": " + text.error());
  auto manifest = components::parse_signed_manifest(*text);
  if (!manifest) return fail(catalogue + ": " + manifest.error().text);
  auto signed_manifest = components::sign_manifest(std::move(*manifest), *key);
  if (!signed_manifest) return fail(catalogue + ": " + signed_manifest.error().text);
  const std::string target = out.empty() ? catalogue : out;
  if (auto ok = base::write_file_atomic(target, components::catalogue_text(*signed_manifest)); !ok)
    return fail(target + ": " + ok.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs component catalogues with a private key kept outside the repository."};
  app.require_subcommand(1);
  std::string key_path, catalogue, out;

  auto* gen = app.add_subcommand("keygen", "write a new Ed25519 private key (mode 0600) and print its public key");
  gen->add_option("key", key_path, "where to write the private key")->required();
  auto* pub = app.add_subcommand("public-key", "print the public key of a private key");
  pub->add_option("key", key_path, "the private key file")->required();
  auto* sig = app.add_subcommand("sign", "sign a catalogue");
  sig->add_option("key", key_path, "the private key file")->required();
  sig->add_option("catalogue", catalogue, "the catalogue to sign")->required();
  sig->add_option("-o,--output", out, "write here instead of replacing the catalogue");

  CLI11_PARSE(app, argc, argv);
  if (gen->parsed()) return keygen(key_path);
  if (pub->parsed()) return public_key(key_path);
  return sign(key_path, catalogue, out);
}
