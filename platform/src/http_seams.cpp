// The test seams: TAVILUNE_CONNECT_TO and TAVILUNE_CA_BUNDLE, read at every
// request. Only this file is built with the switch that lets it read them.
#include <cstdlib>
#include <string>

#include "http_transfer.hpp"

namespace platform::http::detail {

namespace {

// The test seams' settings; a Release build never reads them, except one
// that builds the benchmarks.
const char* test_seam(const char* name) {
#ifdef CORVASH_HTTP_TEST_SEAMS
  return std::getenv(name);
#else
  (void)name;
  return nullptr;
#endif
}

}  // namespace

curl_slist* connect_to_list() {
  const char* env = test_seam("TAVILUNE_CONNECT_TO");
  if (!env) return nullptr;
  curl_slist* list = nullptr;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (curl_slist* next = curl_slist_append(list, std::string(item).c_str())) list = next;
  }
  return list;
}

base::Result<StoreRef> trust_store() {
  if (const char* ca = test_seam("TAVILUNE_CA_BUNDLE"); ca && *ca) return store_with(ca);
  X509_STORE_up_ref(system_store());
  return StoreRef(system_store());
}

}  // namespace platform::http::detail
