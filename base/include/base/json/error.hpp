#pragma once
// Decoding errors in their fixed wording: the listener-facing texts of
// stored files and command arguments depend on it to the letter.
//
// An error read from text carries the place where reading stopped: the line
// counted from 1 and the column in bytes within it (the bytes consumed on that
// line). An error raised while decoding a generic value carries none. `text()`
// is the message, followed by " at line L column C" when it has a place.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace base::json {

struct DecodeError {
  std::string message;
  std::size_t line = 0;  // 0: no place (yet)
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  std::string text() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using Status = std::expected<void, DecodeError>;

// The builders of the standard messages. `found` is a description such as
// unexpected_*() gives; `expected` the description of what the target takes
// ("a string", "u32", "struct Liked", ...).
namespace errors {
// "invalid type: {found}, expected {expected}"
DecodeError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
DecodeError invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
DecodeError invalid_length(std::size_t n, std::string_view expected);
// "missing field `{name}`"
DecodeError missing_field(std::string_view name);
// "duplicate field `{name}`"
DecodeError duplicate_field(std::string_view name);
// "unknown field `{name}`, expected one of `a`, `b`" (the one-of list:
// "`a`" alone, "`a` or `b`" for two, "there are no fields" for none)
DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `{name}`, expected ..." (same list wording)
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// Any other text (a custom decoder's own reason).
DecodeError custom(std::string message);

// The list of names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
}  // namespace errors

// Descriptions of a found value, as the error texts give them.
std::string unexpected_bool(bool b);                // boolean `true`
std::string unexpected_unsigned(std::uint64_t u);   // integer `5`
std::string unexpected_signed(std::int64_t i);      // integer `-5`
std::string unexpected_float(double f);             // floating point `1.5`
std::string unexpected_string(std::string_view s);  // string "abc" (quoted as json_error.cpp says)
// The fixed ones: "null", "sequence", "map", "unit variant", ...
inline constexpr std::string_view unexpected_null = "null";
inline constexpr std::string_view unexpected_seq = "sequence";
inline constexpr std::string_view unexpected_map = "map";
inline constexpr std::string_view unexpected_unit_variant = "unit variant";

}  // namespace base::json
