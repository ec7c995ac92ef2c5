// The built-in codecs and the entry points.
#include <cfloat>
#include <cmath>

#include "base/json.hpp"
#include "json_text_decoder.hpp"
#include "json_value_decoder.hpp"

namespace base::json {

namespace detail {

// Reads one token and accepts whole numbers from 0 to hi inclusive, whichever of the two integer
// kinds it arrives as. A number out of range is an invalid value, another kind of token an invalid
// type; in both cases out is left untouched.
Status decode_unsigned(Decoder& d, std::uint64_t& out, std::uint64_t hi, std::string_view name) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind == Kind::Unsigned) {
    if (tok->u > hi) return d.fail(errors::invalid_value(unexpected_unsigned(tok->u), name));
    out = tok->u;
    return {};
  }
  if (tok->kind == Kind::Signed) {
    // The sign is tested first, because the cast would turn -1 into the largest 64-bit number and
    // the error would depend on hi.
    if (tok->i < 0 || static_cast<std::uint64_t>(tok->i) > hi)
      return d.fail(errors::invalid_value(unexpected_signed(tok->i), name));
    out = static_cast<std::uint64_t>(tok->i);
    return {};
  }
  return d.fail_type(*tok, name);
}

Status decode_signed(Decoder& d, std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view name) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind == Kind::Unsigned) {
    // The cast needs hi to be zero or more. Comparing as unsigned catches numbers above the signed
    // range before they are converted: with hi = 127, a token of 200 is refused here.
    if (tok->u > static_cast<std::uint64_t>(hi)) return d.fail(errors::invalid_value(unexpected_unsigned(tok->u), name));
    out = static_cast<std::int64_t>(tok->u);
    return {};
  }
  if (tok->kind == Kind::Signed) {
    if (tok->i < lo || tok->i > hi) return d.fail(errors::invalid_value(unexpected_signed(tok->i), name));
    out = tok->i;
    return {};
  }
  return d.fail_type(*tok, name);
}

Status decode_double(Decoder& d, double& out, std::string_view name) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  switch (tok->kind) {
    // Integers are accepted as floating point, but beyond 2^53 not each one has a double of its
    // own: 9007199254740993 becomes 9007199254740992.
    case Kind::Unsigned: out = static_cast<double>(tok->u); return {};
    case Kind::Signed: out = static_cast<double>(tok->i); return {};
    case Kind::Float: out = tok->f; return {};
    default: return d.fail_type(*tok, name);
  }
}

Status decode_text(std::string_view text, DecodeFn fn, void* out) {
  TextDecoder d(text);
  if (auto st = fn(d, out); !st) return st;
  // A decoded value is not yet a success, since finish() has the last word. When it fails, out may
  // already have been filled.
  return d.finish();
}

Status decode_value(const Value& value, DecodeFn fn, void* out) {
  ValueDecoder d(value, true);
  return fn(d, out);
}

Status decode_buffer(const Value& value, DecodeFn fn, void* out) {
  ValueDecoder d(value, false);
  return fn(d, out);
}

}  // namespace detail

namespace {

// An f64 narrowed to the nearest f32, infinite beyond the f32 range (a
// plain cast would be undefined there).
float narrow(double f) {
  if (std::isfinite(f) && std::fabs(f) > FLT_MAX) {
    // Halfway between FLT_MAX and the next power of two rounds to even: up.
    const double halfway = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::fabs(f) >= halfway) return f < 0 ? -INFINITY : INFINITY;
    return f < 0 ? -FLT_MAX : FLT_MAX;
  }
  // NaN and the infinities skip the branch above and pass through the cast unchanged.
  return static_cast<float>(f);
}

}  // namespace

Status Codec<bool>::decode(Decoder& d, bool& out) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind != Kind::Bool) return d.fail_type(*tok, "a boolean");
  out = tok->boolean;
  return {};
}

Status Codec<float>::decode(Decoder& d, float& out) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  switch (tok->kind) {
    // Needs no narrow(): the largest 64-bit integer, about 1.8e19, is far inside the f32 range and
    // is merely rounded.
    case Kind::Unsigned: out = static_cast<float>(tok->u); return {};
    case Kind::Signed: out = static_cast<float>(tok->i); return {};
    case Kind::Float: out = narrow(tok->f); return {};
    default: return d.fail_type(*tok, "f32");
  }
}

Status Codec<std::string>::decode(Decoder& d, std::string& out) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind != Kind::String) return d.fail_type(*tok, "a string");
  out.assign(tok->string);
  return {};
}

Status Codec<Value>::decode(Decoder& d, Value& out) {
  // Reads a whole value, nested parts included, where the other codecs take a single token. out is
  // replaced only once that has succeeded.
  auto v = d.read_value(false);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result<Value> parse(std::string_view text) { return from_str<Value>(text); }

Result<Value> parse_keeping_duplicates(std::string_view text) {
  Value out;
  // The plus sign turns the lambda into a plain function pointer, which can't capture anything;
  // the result therefore travels through the void pointer, which must point to a Value.
  detail::DecodeFn keep = +[](Decoder& d, void* p) -> Status {
    auto v = d.read_value(true);
    if (!v) return std::unexpected(std::move(v.error()));
    *static_cast<Value*>(p) = std::move(*v);
    return {};
  };
  // The position, if there is one, is folded into the text here, as the returned error carries
  // only the string.
  if (auto st = detail::decode_text(text, keep, &out); !st) return fail(st.error().text());
  return out;
}

}  // namespace base::json
