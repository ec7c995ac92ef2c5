#pragma once
// The codec layer: how a C++ type is read from and written to JSON.
//
// Reading pulls values from a Decoder, of which there are two: one over text
// (strict, with places in its errors) and one over a generic Value (no
// places). Writing pushes values into an Encoder (compact text, pretty text
// or a Value). A type is made readable and writable by one of:
//
//   * Record<T>   a struct with named fields (see record.hpp);
//   * Enum<T>     a C++ enum written as one of several names;
//   * Union<T>    a std::variant of records, tagged internally or externally;
//   * Codec<T>    written by hand, for odd formats.
//
// A hand-written codec:
//
//   template <>
//   struct base::json::Codec<Uuid> {
//     static Status decode(Decoder& d, Uuid& out) {
//       auto tok = d.next();
//       if (!tok) return std::unexpected(tok.error());
//       if (tok->kind != Kind::String) return d.fail_type(*tok, "a formatted UUID string");
//       auto parsed = Uuid::parse(tok->string);
//       if (!parsed) return d.fail("UUID parsing failed: " + parsed.error());
//       out = *parsed;
//       return {};
//     }
//     static void encode(Encoder& e, const Uuid& u) { e.string(u.to_string()); }
//   };
//
// `fail_type` / `fail` give the error the reader's usual place (just after
// the value read), so custom codecs word and place errors like the rest.
// A codec that walks an array or object itself returns an error from inside it
// through `abandon_array` / `abandon_object` (see the std::vector codec below);
// a codec that only needs the value whole can take `read_value()` and decode
// that with from_value.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace base::json {

// One step of input: a scalar read whole, or the opening of an array or
// object, announced but not entered.
struct Token {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view string;  // valid until the next call on the decoder
};

// The error texts' description of what a token is: "integer `5`", "null", "map"...
std::string describe(const Token& t);

// What comes next, without reading it.
enum class Peek : std::uint8_t { Null, Bool, Number, String, Array, Object, Other, End };

class Decoder {
 public:
  virtual ~Decoder() = default;

  // True for the text reader, whose errors carry places.
  virtual bool reads_text() const = 0;

  // Reads the next value when it is a scalar; announces an array or object
  // without entering it. Syntax errors come out placed.
  virtual Decoded<Token> next() = 0;
  // Reads a null when one comes next (true); otherwise reads nothing (false).
  virtual Decoded<bool> take_null() = 0;
  virtual Peek peek() = 0;

  // Arrays: enter after next() announced one; next_element() is false at the
  // end (which leave_array() then reads).
  virtual Status enter_array() = 0;
  virtual Decoded<bool> next_element() = 0;
  virtual Status leave_array() = 0;

  // Objects: next_key() reads a key (false at the end), enter_value() the
  // separator before its value.
  virtual Status enter_object() = 0;
  virtual Decoded<bool> next_key(std::string& key) = 0;
  virtual Status enter_value() = 0;
  virtual Status leave_object() = 0;

  // Reads and drops one value.
  virtual Status skip() = 0;
  // Reads one value whole. With keep_duplicates, an object keeps every
  // occurrence of a repeated key (the buffer a tagged union reads from).
  virtual Decoded<Value> read_value(bool keep_duplicates = false) = 0;

  // Externally tagged enums: reads "Name" (false) or {"Name" (true; the
  // payload follows after enter_value()); leave_enum() reads the closing brace.
  virtual Decoded<bool> enter_enum(std::string& variant) = 0;
  virtual Status leave_enum() = 0;

  // Gives an error without a place the current place; one with a place
  // keeps it.
  virtual DecodeError place(DecodeError e) = 0;
  // After an error inside an array or object: read on to its end, then
  // place the error if it has no place yet.
  virtual DecodeError abandon_array(DecodeError e) = 0;
  virtual DecodeError abandon_object(DecodeError e) = 0;

  // Conveniences for codecs.
  std::unexpected<DecodeError> fail(DecodeError e) { return std::unexpected(place(std::move(e))); }
  std::unexpected<DecodeError> fail(std::string message) { return fail(errors::custom(std::move(message))); }
  std::unexpected<DecodeError> fail_type(const Token& found, std::string_view expected) {
    return fail(errors::invalid_type(describe(found), expected));
  }
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(std::uint64_t u) = 0;
  virtual void i64(std::int64_t i) = 0;
  // Shortest round-trip text; non-finite numbers are written as null.
  virtual void f64(double f) = 0;
  // Formatted as an f32 (0.1f is written 0.1).
  virtual void f32(float f) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void value(const Value& v) = 0;
};

// Specialise for a hand-written codec:
//   static Status decode(Decoder&, T& out);   // `out` starts default-constructed
//   static void encode(Encoder&, const T&);
template <class T>
struct Codec;

template <class T>
concept Codable = requires(Decoder& d, Encoder& e, T& out, const T& in) {
  { Codec<T>::decode(d, out) } -> std::same_as<Status>;
  Codec<T>::encode(e, in);
};

// ---- built-in codecs ----

template <>
struct Codec<bool> {
  static Status decode(Decoder& d, bool& out);
  static void encode(Encoder& e, bool b) { e.boolean(b); }
};

namespace detail {
// Reads an integer within [lo, hi]; `name` is the type's name in the error
// texts ("u32", "i64", ...).
Status decode_unsigned(Decoder& d, std::uint64_t& out, std::uint64_t hi, std::string_view name);
Status decode_signed(Decoder& d, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view name);
Status decode_double(Decoder& d, double& out, std::string_view name);

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static Status decode(Decoder& d, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      auto st = detail::decode_signed(d, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      detail::int_name<T>());
      if (st) out = static_cast<T>(v);
      return st;
    } else {
      std::uint64_t v = 0;
      auto st = detail::decode_unsigned(d, v, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (st) out = static_cast<T>(v);
      return st;
    }
  }
  static void encode(Encoder& e, T v) {
    if constexpr (std::is_signed_v<T>) e.i64(v);
    else e.u64(v);
  }
};

template <>
struct Codec<double> {
  static Status decode(Decoder& d, double& out) { return detail::decode_double(d, out, "f64"); }
  static void encode(Encoder& e, double f) { e.f64(f); }
};

// Any JSON number; an integer becomes the nearest f32, a decimal text is read
// as f64 first and then narrowed (beyond the f32 range: infinite).
template <>
struct Codec<float> {
  static Status decode(Decoder& d, float& out);
  static void encode(Encoder& e, float f) { e.f32(f); }
};

template <>
struct Codec<std::string> {
  static Status decode(Decoder& d, std::string& out);
  static void encode(Encoder& e, const std::string& s) { e.string(s); }
};

// A raw value: read whole (a repeated key keeps its later value), written as is.
template <>
struct Codec<Value> {
  static Status decode(Decoder& d, Value& out);
  static void encode(Encoder& e, const Value& v) { e.value(v); }
};

// Null (or, in a record, an absent field) is empty.
template <class T>
struct Codec<std::optional<T>> {
  static Status decode(Decoder& d, std::optional<T>& out) {
    auto null = d.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::decode(d, *out);
  }
  static void encode(Encoder& e, const std::optional<T>& v) {
    if (v) Codec<T>::encode(e, *v);
    else e.null();
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static Status decode(Decoder& d, std::vector<T, A>& out) {
    auto tok = d.next();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (tok->kind != Kind::Array) return d.fail_type(*tok, "a sequence");
    if (auto st = d.enter_array(); !st) return st;
    out.clear();
    for (;;) {
      auto more = d.next_element();
      if (!more) return std::unexpected(d.abandon_array(std::move(more.error())));
      if (!*more) break;
      out.emplace_back();
      if (auto st = Codec<T>::decode(d, out.back()); !st)
        return std::unexpected(d.abandon_array(std::move(st.error())));
    }
    return d.leave_array();
  }
  static void encode(Encoder& e, const std::vector<T, A>& v) {
    e.begin_array();
    for (const auto& x : v) Codec<T>::encode(e, x);
    e.end_array();
  }
};

// A JSON object keyed by text; a repeated key keeps its later value (each
// key is stored as it is read). Written in key order.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static Status decode(Decoder& d, std::map<std::string, T, C, A>& out) {
    auto tok = d.next();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (tok->kind != Kind::Object) return d.fail_type(*tok, "a map");
    if (auto st = d.enter_object(); !st) return st;
    out.clear();
    std::string key;
    for (;;) {
      auto more = d.next_key(key);
      if (!more) return std::unexpected(d.abandon_object(std::move(more.error())));
      if (!*more) break;
      if (auto st = d.enter_value(); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
      T v{};
      if (auto st = Codec<T>::decode(d, v); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
      out.insert_or_assign(key, std::move(v));
    }
    return d.leave_object();
  }
  static void encode(Encoder& e, const std::map<std::string, T, C, A>& m) {
    e.begin_object();
    for (const auto& [k, v] : m) {
      e.key(k);
      Codec<T>::encode(e, v);
    }
    e.end_object();
  }
};

}  // namespace base::json
