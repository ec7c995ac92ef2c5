// The authorities that TLS peers are verified against.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "http_transfer.hpp"

namespace platform::http::detail {

// The authorities curl itself would trust, read once: parsing the system
// bundle costs tens of milliseconds, too much to repeat for every request.
X509_STORE* system_store() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->cainfo) X509_STORE_load_file(s, info->cainfo);
    if (info->capath) X509_STORE_load_path(s, info->capath);
    X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// The system store plus the PEM certificates in `path`; a separate store
// so that the extra trust ends with the request that asked for it.
base::Result<StoreRef> store_with(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    int err = errno;
    ERR_clear_error();
    return base::fail(fmt::format("TAVILUNE_CA_BUNDLE {}: {}", path, std::strerror(err)));
  }
  StoreRef out(X509_STORE_new());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(out.store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  if (added == 0) {
    ERR_clear_error();
    return base::fail(fmt::format("TAVILUNE_CA_BUNDLE {}: no PEM certificate in the file", path));
  }
  X509_STORE* system = system_store();
  X509_STORE_lock(system);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(out.store, cert);
  }
  X509_STORE_unlock(system);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->capath) X509_STORE_load_path(out.store, info->capath);
  X509_STORE_set_flags(out.store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();  // the read that ends the loop leaves an end-of-file error queued
  return out;
}

CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace platform::http::detail
