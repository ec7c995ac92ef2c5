#pragma once
// The text model's tokenizer, built from its tokenizer.json: the added
// (special) tokens, the normaliser, the pre-tokeniser (byte-level with its
// Unicode split pattern), the byte-pair model, the post-processor that adds
// the special tokens, and truncation and padding, each as the file defines
// them. Kinds of step the file may name but this tokenizer does not know are
// refused when the file is read, never skipped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "clap_embed/error.hpp"

namespace clap_embed {

class Tokenizer {
 public:
  // Tokenizer errors carry the reason ("No such file or directory (os error
  // 2)", a JSON error, "unsupported model type `WordPiece`", …).
  static ClapResult<Tokenizer> from_file(const std::filesystem::path& path);
  static ClapResult<Tokenizer> from_json(std::string_view json);

  // The token ids of `text`, with the post-processor's special tokens when
  // `add_special_tokens` is true.
  ClapResult<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace clap_embed
