/*
 * Splits server-sent event bytes into lines and passes each event's joined data to a callback; an
 * unfinished line waits in pending_, so input may break anywhere.
 */
#include "platform/shell/sse_reader.hpp"

namespace platform::shell {

void SseReader::feed(std::string_view bytes, const OnData& on_data) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view text(pending_.data() + start, end - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    line(text, on_data);
  }
  // Erased only after the loop, because the views given to line point into pending_.
  pending_.erase(0, start);
}

void SseReader::line(std::string_view text, const OnData& on_data) {
  if (text.empty()) {
    // The flag, not the text, decides: a bare "data:" delivers an empty string.
    if (has_data_) on_data(data_);
    data_.clear();
    has_data_ = false;
    return;
  }
  if (text.starts_with(':')) return;
  const auto colon = text.find(':');
  const auto field = text.substr(0, colon);
  auto value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field != "data") return;
  // "data: a" then "data: b" gives "a\nb".
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
}

}  // namespace platform::shell
