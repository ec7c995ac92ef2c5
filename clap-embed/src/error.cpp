/*
 * Turns a ClapError into one line of text: Runtime and Tokenizer put their message behind a
 * prefix, AudioTooLong sets its count beside kWindowSamples, the rest are fixed.
 */
#include "clap_embed/error.hpp"

#include <fmt/format.h>

#include "clap_embed/mel.hpp"

namespace clap_embed {

std::string ClapError::text() const {
  switch (kind) {
    case Kind::Runtime:
      return fmt::format("loading CLAP model: {}", message);
    case Kind::Tokenizer:
      return fmt::format("loading tokenizer: {}", message);
    case Kind::AudioEmpty:
      return "audio is empty";
    case Kind::AudioTooLong:
      return fmt::format(
          "audio is {} samples, longer than the {}-sample (10s) window this module accepts — trim it first", samples,
          kWindowSamples);
    case Kind::NoOutput:
      return "model returned no output tensors";
  }
  // Reached only when kind matches no enumerator.
  return {};
}

}  // namespace clap_embed
