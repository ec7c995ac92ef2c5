#pragma once
// Declaring a type's JSON form once: records, enumerations and tagged unions.
//
// A record (read from an object by key, or from an array of its fields in
// declared order; written as an object in declared order):
//
//   struct Liked { std::string key; std::string title; std::optional<std::string> thumbnail;
//                  std::uint64_t at = 0; std::optional<std::string> source_key; };
//
//   template <>
//   struct base::json::Record<Liked> {
//     static constexpr std::string_view name = "Liked";       // "struct Liked" in errors
//     static constexpr auto fields = std::tuple{
//         field("key", &Liked::key),                          // required
//         field("title", &Liked::title),
//         field("thumbnail", &Liked::thumbnail),              // std::optional: absent or null = empty
//         field("at", &Liked::at),
//         field("source_key", &Liked::source_key).or_default(),  // may also be left out of the array form
//     };
//     // Optional switches (both default false):
//     // static constexpr bool deny_unknown_fields = true;   // else unknown keys are skipped
//     // static constexpr bool no_array_form = true;         // else an array of the fields is read too
//   };
//
// Field rules:
//   * required: absent → "missing field `key`" (the first missing, in declared order);
//   * std::optional member: absent or null → empty; written as null, or left out
//     with .skip_none();
//   * .or_default(): absent → the value the default-constructed record holds
//     (member initialisers give non-zero defaults); in the array form such a
//     field may be missing from the end of the array;
//   * a key given twice → "duplicate field `key`";
//   * .alias("other"): the field is also read under another key (at most two
//     aliases); a key and its alias count as one key, so giving both is
//     "duplicate field `key`". Writing uses the key;
//   * in the array form every other field must be present (null for an empty
//     optional): a short array is "invalid length N, expected struct Liked with 5
//     elements".
//
// An enumeration written as a name:
//
//   template <>
//   struct base::json::Enum<RepeatMode> {
//     static constexpr std::string_view name = "RepeatMode";
//     static constexpr std::array values = {named("OFF", RepeatMode::Off),
//                                           named("TRACK", RepeatMode::Track)};
//   };
//
// A tagged union over a std::variant (or a class derived from one) whose
// alternatives are records, empty structs or one-member wrappers:
//
//   using MusicCommand = std::variant<Play, Pause, Seek, ...>;
//   template <>
//   struct base::json::Union<MusicCommand> {
//     static constexpr std::string_view name = "MusicCommand";
//     static constexpr std::string_view tag = "action";   // leave out for external tagging
//     static constexpr auto variants = std::tuple{
//         record<Play>("PLAY"), unit<Pause>("PAUSE"), record<Seek>("SEEK"), ...};
//   };
//
// Internally tagged ({"action":"SEEK","position_ms":5}): the tag key picks the
// variant (a missing, duplicate, unknown or wrongly typed tag fails with
// the usual field and variant texts), the other keys belong to the variant; a unit variant ignores
// them. A newtype variant's member must be a record; its fields sit beside the tag.
//
// Externally tagged (the usual form, {"LocalFile":"/a.mp3"}, "Unit"):
// record<Alt>(name) reads {"Name":{fields}}, newtype<Alt>(name, &Alt::member)
// reads {"Name":payload}, unit<Alt>(name) reads "Name".
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/codec.hpp"
#include "base/panic.hpp"

namespace base::json {

template <class T>
struct Record;
template <class T>
struct Enum;
template <class T>
struct Union;

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  bool defaulted = false;
  bool skip_if_none = false;
  std::array<std::string_view, 2> aliases{};

  // Also read under `other`.
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    for (auto& slot : f.aliases) {
      if (slot.empty()) {
        slot = other;
        return f;
      }
    }
    throw "a field has at most two aliases";
  }
  constexpr bool answers_to(std::string_view name) const {
    if (name == key) return true;
    for (auto a : aliases)
      if (!a.empty() && a == name) return true;
    return false;
  }

  // Absent → the default-constructed record's value.
  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  // An empty optional is left out when writing (instead of null).
  constexpr Field skip_none() const
    requires detail::is_optional<M>
  {
    Field f = *this;
    f.skip_if_none = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

template <class E>
struct Named {
  std::string_view name;
  E value;
};
template <class E>
constexpr Named<E> named(std::string_view name, E value) {
  return {name, value};
}

template <class Alt>
struct UnitAlt {
  using type = Alt;
  std::string_view name;
};
template <class Alt>
struct RecordAlt {
  using type = Alt;
  std::string_view name;
};
template <class Alt, class M>
struct NewtypeAlt {
  using type = Alt;
  std::string_view name;
  M Alt::*member;
};
template <class Alt>
constexpr UnitAlt<Alt> unit(std::string_view name) {
  return {name};
}
template <class Alt>
constexpr RecordAlt<Alt> record(std::string_view name) {
  return {name};
}
template <class Alt, class M>
constexpr NewtypeAlt<Alt, M> newtype(std::string_view name, M Alt::*member) {
  return {name, member};
}

template <class T>
concept HasRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept HasEnum = requires {
  Enum<T>::name;
  Enum<T>::values;
};
template <class T>
concept HasUnion = requires {
  Union<T>::name;
  Union<T>::variants;
};

// Writes a record's fields (keys and values) into an open object; for codecs
// that put a record's fields beside their own.
template <HasRecord T>
void encode_fields(Encoder& e, const T& v);

// Reads a record from an object or an array. `expecting` names it in errors.
struct RecordName {
  std::string_view kind = "struct";  // "struct" or "struct variant"
  std::string_view owner;            // the union, for a struct variant
  std::string_view name;
  std::string expecting() const;
  std::string expecting_elements(std::size_t n) const;  // "... with N elements"
};
template <HasRecord T>
Status decode_record(Decoder& d, T& out, const RecordName& name);

}  // namespace base::json

#include "base/json/record_impl.hpp"
