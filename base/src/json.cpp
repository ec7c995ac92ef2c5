// Temporary stubs: the reader and writer land in the next commit.
#include "base/json.hpp"

namespace base::json {

std::string DecodeError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace errors {
// Both parts are put in as they come, so the caller words them: "a string" and "a boolean" give
// "invalid type: a string, expected a boolean".
DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected)};
}
DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}
// The count is the one found, while the wanted count belongs in the expected text, for example
// "invalid length 3, expected struct Point with 2 elements".
DecodeError invalid_length(std::size_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}
// Names stand between backticks, which sets them apart from the sentence around them. They are not
// escaped.
DecodeError missing_field(std::string_view name) { return {"missing field `" + std::string(name) + "`"}; }
DecodeError duplicate_field(std::string_view name) { return {"duplicate field `" + std::string(name) + "`"}; }
DecodeError unknown_field(std::string_view name, std::span<const std::string_view>) {
  return {"unknown field `" + std::string(name) + "`"};
}
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view>) {
  return {"unknown variant `" + std::string(name) + "`"};
}
// Takes the string by value and moves it on, so a temporary passed in is not copied.
DecodeError custom(std::string message) { return {std::move(message)}; }
std::string one_of(std::span<const std::string_view>) { return {}; }
}  // namespace errors

std::string describe(const Token&) { return {}; }
std::string RecordName::expecting() const { return std::string(kind) + " " + std::string(name); }
// Builds on expecting(), so both texts name the record alike: kind "struct", name "Point" and n =
// 2 give "struct Point with 2 elements".
std::string RecordName::expecting_elements(std::size_t n) const {
  return expecting() + " with " + std::to_string(n) + " elements";
}

Status Codec<bool>::decode(Decoder&, bool&) { return std::unexpected(errors::custom("not implemented")); }
Status Codec<float>::decode(Decoder&, float&) { return std::unexpected(errors::custom("not implemented")); }
Status Codec<std::string>::decode(Decoder&, std::string&) { return std::unexpected(errors::custom("not implemented")); }
Status Codec<Value>::decode(Decoder&, Value&) { return std::unexpected(errors::custom("not implemented")); }

namespace detail {
Status decode_unsigned(Decoder&, std::uint64_t&, std::uint64_t, std::string_view) {
  return std::unexpected(errors::custom("not implemented"));
}
Status decode_signed(Decoder&, std::int64_t&, std::int64_t, std::int64_t, std::string_view) {
  return std::unexpected(errors::custom("not implemented"));
}
Status decode_double(Decoder&, double&, std::string_view) { return std::unexpected(errors::custom("not implemented")); }
Status decode_text(std::string_view, DecodeFn, void*) { return std::unexpected(errors::custom("not implemented")); }
Status decode_value(const Value&, DecodeFn, void*) { return std::unexpected(errors::custom("not implemented")); }
void encode_text(std::string&, bool, EncodeFn, const void*) {}
Value encode_value(EncodeFn, const void*) { return {}; }
}  // namespace detail

Result<Value> parse(std::string_view text) { return from_str<Value>(text); }
std::string to_string_sorted(const Value&) { return {}; }
std::string to_string_pretty_sorted(const Value&) { return {}; }
std::string format_f64(double) { return {}; }
std::string format_f32(float) { return {}; }


}  // namespace base::json
