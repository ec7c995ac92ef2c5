// The decoding errors' wording.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/json.hpp"

namespace base::json {

// The position is added only when the text is asked for, so message itself stays free of it.
std::string DecodeError::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace errors {

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
DecodeError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
DecodeError invalid_length(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}
DecodeError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }
DecodeError duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name)}; }

// Words a list of names by its length: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`". An empty
// list would leave "one of " with nothing after it, so unknown_field() and unknown_variant() deal
// with that case before they call this.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", name)};
  return {fmt::format("unknown field `{}`, expected {}", name, one_of(expected))};
}
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name)};
  return {fmt::format("unknown variant `{}`, expected {}", name, one_of(expected))};
}
DecodeError custom(std::string message) { return {std::move(message)}; }

}  // namespace errors

std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string unexpected_signed(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string unexpected_float(double f) {
  // A found float is shown in the writer's own number text.
  if (!std::isfinite(f)) return fmt::format("floating point `{}`", f != f ? "NaN" : (f < 0 ? "-inf" : "inf"));
  return fmt::format("floating point `{}`", format_f64(f));
}

namespace {

// Whether a character is shown as it is, by general category: controls,
// format characters, surrogates, private use, unassigned and separators
// other than the space are escaped.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

// A found string as the error texts quote it: in double quotes, with \0 \t
// \r \n \\ \" and \u{hex} for what is not printable (and for combining marks).
std::string unexpected_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 10);
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the whole character and gives a negative c for malformed UTF-8, which is then
    // treated as the replacement character U+FFFD. start keeps the place of the first byte for the
    // copy below.
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      // Each continue goes to the next round of the while loop, past the general rules below,
      // which would otherwise add the character a second time.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (!printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (p[start] >= 0x80 && c != 0xFFFD) {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    } else {
      // U+FFFD in UTF-8, written both for malformed input and for a U+FFFD that really stood in
      // the text. Copying the source bytes instead would put malformed UTF-8 into the message.
      out += "\xEF\xBF\xBD";
    }
  }
  out += '"';
  return out;
}

// Words a token for the "found" half of an error. Scalars show their value, while arrays and
// objects give a fixed text, as the token stands for the whole.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::Null: return std::string(unexpected_null);
    case Kind::Bool: return unexpected_bool(t.boolean);
    case Kind::Unsigned: return unexpected_unsigned(t.u);
    case Kind::Signed: return unexpected_signed(t.i);
    case Kind::Float: return unexpected_float(t.f);
    case Kind::String: return unexpected_string(t.string);
    case Kind::Array: return std::string(unexpected_seq);
    case Kind::Object: return std::string(unexpected_map);
  }
  // Reached only if kind holds none of the listed values. With no default in the switch, a
  // compiler can warn when a new kind is added.
  return {};
}

std::string RecordName::expecting() const {
  // An owner is put in front of the name: kind "variant", owner "Shape" and name "Circle" give
  // "variant Shape::Circle". Without one, the colons are left out too.
  if (owner.empty()) return fmt::format("{} {}", kind, name);
  return fmt::format("{} {}::{}", kind, owner, name);
}

std::string RecordName::expecting_elements(std::size_t n) const {
  return fmt::format("{} with {} elements", expecting(), n);
}

}  // namespace base::json
