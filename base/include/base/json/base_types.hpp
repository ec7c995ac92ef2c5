#pragma once
// JSON forms of base types that several modules store: one specialisation each,
// so no two modules can disagree on them.
#include <filesystem>
#include <string>

#include "base/json/codec.hpp"
#include "base/uuid.hpp"

// A UUID is written in its 36-character lower-case form and read from any of
// the four forms base::Uuid::parse takes.
template <>
struct base::json::Codec<base::Uuid> {
  static Status decode(Decoder& d, base::Uuid& out) {
    auto tok = d.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind != Kind::String) return d.fail_type(*tok, "a formatted UUID string");
    auto parsed = base::Uuid::parse(tok->string);
    if (!parsed) return d.fail("UUID parsing failed: " + parsed.error());
    out = *parsed;
    return {};
  }
  static void encode(Encoder& e, const base::Uuid& u) { e.string(u.to_string()); }
};

// A path is written as its text unchanged. Writing assumes UTF-8: callers that
// may hold other paths check them first (see serialize_snapshot).
template <>
struct base::json::Codec<std::filesystem::path> {
  static Status decode(Decoder& d, std::filesystem::path& out) {
    std::string text;
    if (auto st = Codec<std::string>::decode(d, text); !st) return st;
    out = std::move(text);
    return {};
  }
  static void encode(Encoder& e, const std::filesystem::path& p) { e.string(p.native()); }
};
