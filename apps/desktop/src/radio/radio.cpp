#include "desktop/radio/radio.hpp"

#include <fmt/format.h>

#include "audio_engine/backend/http_errors.hpp"
#include "desktop/catalogue/catalogue_sources.hpp"
#include "platform/url.hpp"

namespace desktop {

namespace http = platform::http;
namespace http_errors = audio_engine::http_errors;

namespace {

RadioSearchMessage search_one_mirror(const http::Client& client, const std::string& base, const std::string& tag,
                                     std::chrono::milliseconds limit) {
  http::Request request;
  request.url = fmt::format("{}/json/stations/search?{}", base,
                            platform::form_urlencoded_serialize({{"tag", tag},
                                                                 {"hidebroken", "true"},
                                                                 {"order", "votes"},
                                                                 {"reverse", "true"},
                                                                 {"limit", "24"}}));
  http::Timeouts timeouts = client.options().timeouts;
  timeouts.total = limit;
  request.timeouts = timeouts;
  request.max_body_size = kCatalogueReplyLimit;
  auto failed = [&](const http_errors::RequestError& error) {
    return RadioSearchMessage(base::fail(fmt::format("{}: {}", base, error.message())));
  };
  auto response = client.send(request);
  if (!response) return failed(http_errors::request_error(request.url, response.error()));
  if (response->status >= 400 && response->status <= 599)
    return failed(http_errors::status_error(response->status, response->url));
  auto stations = base::json::from_str<std::vector<RadioStation>>(response->body);
  if (!stations) return failed(http_errors::decode_error(stations.error()));
  return std::move(*stations);
}

}  // namespace

void search_radio_by_tag(http::Client client, std::string base, std::string tag,
                         audio_engine::mpsc::Sender<RadioSearchMessage> sender, std::chrono::milliseconds limit) {
  (void)sender.send(search_one_mirror(client, base, tag, limit));
}

}  // namespace desktop
