// tokenizer.json as the model download ships it: the reader and every step
// it builds, run over a few texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clap_embed/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tokenizer = clap_embed::Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokenizer) return 0;
  for (std::string_view text : {"", "calm piano at night", "Тихий джаз, 1960s!", "  a\tb\n\xF0\x9F\x8E\xB5 "}) {
    (void)tokenizer->encode(text, true);
    (void)tokenizer->encode(text, false);
  }
  return 0;
}
