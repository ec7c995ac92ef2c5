#pragma once
// The strict text reader: every error has its fixed wording and its fixed
// place, which listener-facing texts quote.
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"

namespace base::json::detail {

enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

class TextDecoder final : public Decoder {
 public:
  explicit TextDecoder(std::string_view text) : s_(text) {}

  bool reads_text() const override { return true; }
  Decoded<Token> next() override;
  Decoded<bool> take_null() override;
  Peek peek() override;
  Status enter_array() override;
  Decoded<bool> next_element() override;
  Status leave_array() override;
  Status enter_object() override;
  Decoded<bool> next_key(std::string& key) override;
  Status enter_value() override;
  Status leave_object() override;
  Status skip() override;
  Decoded<Value> read_value(bool keep_duplicates) override;
  Decoded<bool> enter_enum(std::string& variant) override;
  Status leave_enum() override;
  DecodeError place(DecodeError e) override;
  DecodeError abandon_array(DecodeError e) override;
  DecodeError abandon_object(DecodeError e) override;

  // Only white space may follow the value.
  Status finish();

 private:
  // The two places of an error: `error` where reading stopped, `peek_error`
  // one byte further (the byte looked at).
  DecodeError error(Syntax code) const;
  DecodeError peek_error(Syntax code) const;
  DecodeError at(std::string message, std::size_t index) const;

  // The next byte after white space, or -1 at the end.
  int parse_whitespace();
  int peek_byte() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  Status parse_ident(std::string_view rest);
  // Parses a string after its opening quote; the view points into the text or
  // into scratch_.
  Decoded<std::string_view> parse_str(bool validate);
  Status parse_escape(bool validate);
  Status parse_unicode_escape(bool validate);
  Decoded<std::uint16_t> decode_hex_escape();
  // A number (after its '-' for a negative one).
  Status parse_number(bool positive, Token& out, bool check_range);
  Status parse_decimal_tail(std::size_t start, bool positive, Token& out, bool check_range);
  Status parse_exponent_tail(std::size_t start, bool positive, Token& out, bool check_range);
  Status float_from_text(std::size_t start, bool positive, Token& out, bool check_range);
  Status enter_container();
  Status end_seq();
  Status end_map();
  Decoded<Value> parse_value(bool keep_duplicates);
  Status ignore_value();

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
  // One flag per open array or object: no element read yet.
  std::vector<bool> first_;
};

}  // namespace base::json::detail
