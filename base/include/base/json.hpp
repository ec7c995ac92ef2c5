#pragma once
// JSON: one strict reader and one writer for every stored file, reply and
// command argument.
//
//   auto cmd = base::json::from_str<MusicCommand>(text);   // Result<MusicCommand>
//   auto v = base::json::parse(text);                      // Result<Value>
//   auto rec = base::json::from_value<Liked>(*v);          // errors without a place
//   std::string out = base::json::to_string(rec);          // compact, declared order
//
// Reading is exact, since listener-facing texts quote its errors:
//   * a known key given twice is "duplicate field `k`"; integers are checked
//     against the target's exact range; `1500.0` is a float, never an integer;
//   * errors read from text end with " at line L column C" (line from 1,
//     column in bytes consumed on that line), placed just after the token
//     that failed; errors from from_value carry no place;
//   * `parse` (and a Value field) keeps a repeated key's later value: a
//     generic value is a map, and the last write wins.
// Writing: compact (or pretty: two-space indent, "key": value), raw UTF-8
// escaping only what JSON requires, floats in shortest round-trip form
// (1.0, 1e20, 1e-7; f32 values as f32), non-finite
// numbers as null.
//
// Types become readable and writable through Record<T>, Enum<T>, Union<T> or
// a hand-written Codec<T>: see json/record.hpp and json/codec.hpp.
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace base::json {

namespace detail {
// Reads one value from `text` with `fn`, then requires only white space after it.
Status decode_text(std::string_view text, DecodeFn fn, void* out);
void encode_text(std::string& out, bool pretty, EncodeFn fn, const void* in);
Value encode_value(EncodeFn fn, const void* in);
}  // namespace detail

// Reading, with the error kept apart from its place.
template <class T>
Decoded<T> read_str(std::string_view text) {
  T out{};
  if (auto st = detail::decode_text(text, &detail::decode_thunk<T>, &out); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Decoded<T> read_value(const Value& v) {
  T out{};
  if (auto st = detail::decode_value(v, &detail::decode_thunk<T>, &out); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

// Reads a T from text; the error text ends with its place.
template <class T>
Result<T> from_str(std::string_view text) {
  auto r = read_str<T>(text);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

// Reads a T from a generic value; errors carry no place. Object members are
// visited in byte order of their keys (a generic value is a sorted map), so
// of several faults the one under the smallest key is reported.
template <class T>
Result<T> from_value(const Value& v) {
  auto r = read_value<T>(v);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

// Parses text into a generic value.
Result<Value> parse(std::string_view text);
// The same, but an object keeps every occurrence of a repeated key, in
// document order: a record or union read from it refuses a known key given
// twice, as it does from text. A command's arguments are parsed this way.
Result<Value> parse_keeping_duplicates(std::string_view text);

template <class T>
std::string to_string(const T& v) {
  std::string out;
  detail::encode_text(out, false, &detail::encode_thunk<T>, &v);
  return out;
}

template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  detail::encode_text(out, true, &detail::encode_thunk<T>, &v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  return detail::encode_value(&detail::encode_thunk<T>, &v);
}

// A value written with every object's keys in byte order, the order its
// sorted maps hold them in.
std::string to_string_sorted(const Value& v);
std::string to_string_pretty_sorted(const Value& v);

// Number texts as the writer writes them: the shortest digits that read
// back to the same value, laid out as json_number.cpp says. Finite input
// only (non-finite numbers are written as null).
std::string format_f64(double f);
std::string format_f32(float f);

}  // namespace base::json
