#pragma once
// The errors of the embedding component, with the texts the vibe analysis
// writes into its diagnostic lines.
#include <cstddef>
#include <expected>
#include <string>

namespace clap_embed {

struct ClapError {
  enum class Kind {
    Runtime,       // the inference runtime: library, session, tensor, run, output
    Tokenizer,     // reading tokenizer.json or encoding a text
    AudioEmpty,    // no samples
    AudioTooLong,  // more samples than the 10 s window holds
    NoOutput,      // the model gave no output of the expected name
  };

  Kind kind = Kind::Runtime;
  std::string message;      // Runtime and Tokenizer: the underlying text
  std::size_t samples = 0;  // AudioTooLong: the count given

  static ClapError runtime(std::string message) { return {Kind::Runtime, std::move(message), 0}; }
  static ClapError tokenizer(std::string message) { return {Kind::Tokenizer, std::move(message), 0}; }
  static ClapError audio_empty() { return {Kind::AudioEmpty, {}, 0}; }
  static ClapError audio_too_long(std::size_t samples) { return {Kind::AudioTooLong, {}, samples}; }
  static ClapError no_output() { return {Kind::NoOutput, {}, 0}; }

  // "loading CLAP model: …", "loading tokenizer: …", "audio is empty",
  // "audio is N samples, longer than …", "model returned no output tensors".
  std::string text() const;

  friend bool operator==(const ClapError&, const ClapError&) = default;
};

template <class T>
using ClapResult = std::expected<T, ClapError>;

}  // namespace clap_embed
