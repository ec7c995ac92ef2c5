/*
 * Builds JSON reading and writing for types at compile time from their Record, Enum or Union
 * descriptions. The Codec specialisations at the end are the entry points, and nested members go
 * back through Codec, so described types can contain one another. A field, variant or enum value
 * is found by its position in the description, and a fold over an index sequence turns that
 * run-time position into the right compile-time tuple element. Decoding fills an object the caller
 * supplies and may leave it partly written on failure. An internally tagged union is buffered as a
 * Value first and then decoded again as the chosen alternative.
 */
#pragma once
// Implementation of record.hpp's codecs; include record.hpp, not this file.
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace base::json {
namespace detail {

using DecodeFn = Status (*)(Decoder&, void*);
using EncodeFn = void (*)(Encoder&, const void*);
// Runs `fn` over a decoder reading `value`: a generic value (objects read in
// key order), or a union's buffered body (document order, repeats kept).
Status decode_value(const Value& value, DecodeFn fn, void* out);
Status decode_buffer(const Value& value, DecodeFn fn, void* out);

// Gives decoders of different types one function-pointer shape, so decode_value and decode_buffer
// need not be templates. The cast is unchecked: `out` must point to a T, the same T the thunk was
// made for.
template <class T>
Status decode_thunk(Decoder& d, void* out) {
  return Codec<T>::decode(d, *static_cast<T*>(out));
}
template <class T>
void encode_thunk(Encoder& e, const void* in) {
  Codec<T>::encode(e, *static_cast<const T*>(in));
}

template <class Tuple>
inline constexpr std::size_t tuple_size = std::tuple_size_v<std::remove_cvref_t<Tuple>>;

// The switch is optional in a Record, so its presence is tested before its value is read; a Record
// without it skips unknown keys.
template <class T>
constexpr bool record_denies_unknown() {
  if constexpr (requires { Record<T>::deny_unknown_fields; }) return Record<T>::deny_unknown_fields;
  else return false;
}
// Arrays are accepted unless the Record declares no_array_form and sets it to true.
template <class T>
constexpr bool record_has_array_form() {
  if constexpr (requires { Record<T>::no_array_form; }) return !Record<T>::no_array_form;
  else return true;
}

// Declared keys in field order, so position i here is tuple element i in Record<T>::fields.
// Aliases are left out, which is why duplicate and unknown-field errors speak of the main keys.
template <class T>
inline constexpr auto record_keys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Record<T>::fields);

// The place of the field that answers to `key` (its own key or an alias);
// the number of fields when none does.
template <class T, std::size_t... I>
std::size_t field_index(std::string_view key, std::index_sequence<I...>) {
  // Starting from the field count makes "not found" the default. The comma expression yields true
  // after the assignment, so the fold stops at the first match even when that match is index 0.
  std::size_t idx = sizeof...(I);
  (void)((std::get<I>(Record<T>::fields).answers_to(key) ? (idx = I, true) : false) || ...);
  return idx;
}

// The member's own type picks the codec, so records, enums, unions and optionals nest without
// special cases here.
template <class T, class F>
Status decode_member(Decoder& d, T& out, const F& f) {
  using M = typename F::member_type;
  return Codec<M>::decode(d, out.*(f.member));
}

template <class T, std::size_t... I>
Status decode_field_at(Decoder& d, T& out, std::size_t idx, std::index_sequence<I...>) {
  // The matching arm ends the fold whether its decode succeeded or failed, and the result stays in
  // `st`. An index outside the tuple would match nothing and return success without reading the
  // value, so callers must rule that out first.
  Status st;
  (void)((idx == I ? (st = decode_member(d, out, std::get<I>(Record<T>::fields)), true) : false) || ...);
  return st;
}

// An absent field: empty, default or missing. False (with `err`) when missing.
template <class T, class F>
bool fill_absent(T& out, const F& f, DecodeError& err) {
  using M = typename F::member_type;
  // Nothing is assigned, so the default is whatever `out` already holds. That equals the member
  // initialiser only if the caller passes a freshly constructed record; decoding over a used one
  // keeps its old value.
  if (f.defaulted) return true;
  // Unlike a defaulted field, an absent optional is actively cleared, so an earlier value in `out`
  // does not survive.
  if constexpr (is_optional<M>) {
    (out.*(f.member)).reset();
    return true;
  } else {
    err = errors::missing_field(f.key);
    return false;
  }
}

template <class T, std::size_t N, std::size_t... I>
bool fill_all_absent(T& out, const std::array<bool, N>& seen, DecodeError& err, std::index_sequence<I...>) {
  // Fields already seen are passed over, and the && fold stops at the first failure. With both
  // `key` and `title` absent from a Liked object, the error therefore names `key`, whatever order
  // the input used.
  return ((seen[I] || fill_absent(out, std::get<I>(Record<T>::fields), err)) && ...);
}

// Reads the object form in input order, marking fields off in `seen`, then settles the absent
// ones. For Liked, `title` maps to index 1, while an unlisted key maps to 5, the field count, and
// is skipped or refused.
template <class T>
Status decode_record_map(Decoder& d, T& out) {
  constexpr auto& keys = record_keys<T>;
  constexpr std::size_t N = keys.size();
  using Seq = std::make_index_sequence<N>;
  // Once this succeeds the object is open, and later errors in the loop and the absent-field check
  // go through abandon_object. A failure of enter_object itself is returned as it is.
  if (auto st = d.enter_object(); !st) return st;
  std::array<bool, N> seen{};
  std::string key;
  for (;;) {
    auto more = d.next_key(key);
    if (!more) return std::unexpected(d.abandon_object(std::move(more.error())));
    if (!*more) break;
    const std::size_t idx = field_index<T>(key, std::make_index_sequence<N>{});
    if (idx == N) {
      if constexpr (record_denies_unknown<T>()) {
        return std::unexpected(d.abandon_object(errors::unknown_field(key, keys)));
      } else {
        // A skipped key still has a value in the input, which must be consumed before next_key can
        // be called again.
        if (auto st = d.enter_value(); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
        if (auto st = d.skip(); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
        continue;
      }
    }
    // Checked before the value is decoded, so a repeat cannot overwrite the first one. Since an
    // alias shares its field's index, a key followed by its alias is caught here too and reported
    // under the main key.
    if (seen[idx]) return std::unexpected(d.abandon_object(errors::duplicate_field(keys[idx])));
    seen[idx] = true;
    if (auto st = d.enter_value(); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
    if (auto st = decode_field_at(d, out, idx, Seq{}); !st)
      return std::unexpected(d.abandon_object(std::move(st.error())));
  }
  DecodeError err;
  // Must come before leave_object, because a missing field is reported by abandoning the object
  // while it is still open.
  if (!fill_all_absent(out, seen, err, Seq{})) return std::unexpected(d.abandon_object(std::move(err)));
  return d.leave_object();
}

template <class T, std::size_t I>
Status decode_seq_field(Decoder& d, T& out, bool& ended, const RecordName& name) {
  const auto& f = std::get<I>(Record<T>::fields);
  if (!ended) {
    auto more = d.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    ended = !*more;
  }
  if (ended) {
    // Only or_default() excuses a missing element; an optional without it is an error here, unlike
    // in the object form. For Liked, four elements leave out `source_key` and pass, while three
    // stop at `at` with invalid length 3.
    if (f.defaulted) return {};
    return std::unexpected(errors::invalid_length(I, name.expecting_elements(tuple_size<decltype(Record<T>::fields)>)));
  }
  return decode_member(d, out, f);
}

template <class T, std::size_t... I>
Status decode_seq_fields(Decoder& d, T& out, const RecordName& name, std::index_sequence<I...>) {
  // The && fold evaluates left to right, which ties element order to declared field order, and
  // stops at the first failure. Reordering the fields of a Record therefore changes what existing
  // arrays mean.
  bool ended = false;
  Status st;
  (void)((st = decode_seq_field<T, I>(d, out, ended, name), st.has_value()) && ...);
  return st;
}

template <class T>
Status decode_record_seq(Decoder& d, T& out, const RecordName& name) {
  if (auto st = d.enter_array(); !st) return st;
  constexpr std::size_t N = tuple_size<decltype(Record<T>::fields)>;
  if (auto st = decode_seq_fields(d, out, name, std::make_index_sequence<N>{}); !st)
    return std::unexpected(d.abandon_array(std::move(st.error())));
  // No more than N elements are read above; closing the array, including anything left in it, is
  // up to leave_array.
  return d.leave_array();
}

template <class T, class F>
void encode_field(Encoder& e, const T& v, const F& f) {
  using M = typename F::member_type;
  const M& m = v.*(f.member);
  if constexpr (is_optional<M>) {
    // The test has to precede the key, since a key once written needs a value after it. Without
    // skip_if_none an empty optional goes on to its codec.
    if (f.skip_if_none && !m) return;
  }
  e.key(f.key);
  Codec<M>::encode(e, m);
}

// ---- unions ----

template <class T>
struct variant_of;
template <class... A>
struct variant_of<std::variant<A...>> {
  using type = std::variant<A...>;
};
template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
// Template deduction accepts a class derived from std::variant and binds to its base, so
// encode_union can hand std::visit a plain variant for either kind of union.
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

// The mere presence of a `tag` member selects internal tagging; its text plays no part in the
// choice.
template <class U>
constexpr bool union_internal() {
  return requires { Union<U>::tag; };
}

// Kept in the order of Union<U>::variants, because a position found in this list is used directly
// as the tuple index of the alternative to decode.
template <class U>
inline constexpr auto union_names = std::apply(
    [](const auto&... a) { return std::array<std::string_view, sizeof...(a)>{a.name...}; }, Union<U>::variants);

template <class A>
inline constexpr bool is_unit_alt = false;
template <class Alt>
inline constexpr bool is_unit_alt<UnitAlt<Alt>> = true;
template <class A>
inline constexpr bool is_record_alt = false;
template <class Alt>
inline constexpr bool is_record_alt<RecordAlt<Alt>> = true;
template <class A>
inline constexpr bool is_newtype_alt = false;
template <class Alt, class M>
inline constexpr bool is_newtype_alt<NewtypeAlt<Alt, M>> = true;

// Decodes the buffered body into alternative I. The alternative is emplaced before its fields are
// read, so defaulted fields start from their initialisers, and a failure leaves `out` holding the
// new, partly read alternative. Emplacing by type requires that type to occur once in the variant.
template <class U, std::size_t I>
Status decode_internal_alt(U& out, const Value& content) {
  using A = std::remove_cvref_t<decltype(std::get<I>(Union<U>::variants))>;
  using Alt = typename A::type;
  auto& alt = out.template emplace<Alt>();
  if constexpr (is_unit_alt<A>) {
    // The body is not looked at, so extra keys or elements beside a unit variant's tag are
    // accepted.
    return {};
  } else if constexpr (is_record_alt<A>) {
    // The lambda captures nothing, so + can turn it into a DecodeFn. decode_thunk would not do
    // here, as it goes through Codec and would describe the type as a struct instead of a struct
    // variant of this union.
    DecodeFn fn = +[](Decoder& d, void* p) -> Status {
      return decode_record(d, *static_cast<Alt*>(p), RecordName{"struct variant", Union<U>::name, Record<Alt>::name});
    };
    return decode_buffer(content, fn, &alt);
  } else {
    constexpr auto member = std::get<I>(Union<U>::variants).member;
    using M = std::remove_cvref_t<decltype(alt.*member)>;
    return decode_buffer(content, &decode_thunk<M>, &(alt.*member));
  }
}

template <class U, std::size_t... I>
Status decode_internal_at(U& out, std::size_t idx, const Value& content, std::index_sequence<I...>) {
  Status st;
  (void)((idx == I ? (st = decode_internal_alt<U, I>(out, content), true) : false) || ...);
  return st;
}

// Reads the tag's value: a string naming a variant.
template <class U>
Decoded<std::size_t> decode_tag(Decoder& d) {
  constexpr auto& names = union_names<U>;
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind != Kind::String) return d.fail_type(*tok, "variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == tok->string) return i;
  return d.fail(errors::unknown_variant(tok->string, names));
}

template <class U>
std::string internal_expecting() {
  return "internally tagged enum " + std::string(Union<U>::name);
}

// The tag may come after the fields it governs, so the other entries are held back until the
// variant is known. Given {"position_ms":5,"action":"SEEK"}, the first entry is stored, the tag
// sets `which` to 2, and Seek is then decoded from {"position_ms":5}.
template <class U>
Status decode_internal(Decoder& d, U& out) {
  constexpr std::string_view tag = Union<U>::tag;
  constexpr std::size_t N = union_names<U>.size();
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  std::optional<std::size_t> which;
  Value content;
  if (tok->kind == Kind::Object) {
    if (auto st = d.enter_object(); !st) return st;
    Object body;
    std::string key;
    for (;;) {
      auto more = d.next_key(key);
      if (!more) return std::unexpected(d.abandon_object(std::move(more.error())));
      if (!*more) break;
      if (key == tag) {
        // `which` doubles as the record of whether the tag has been seen, so a second tag is
        // refused even if it names the same variant.
        if (which) return std::unexpected(d.abandon_object(errors::duplicate_field(tag)));
        if (auto st = d.enter_value(); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
        auto w = decode_tag<U>(d);
        if (!w) return std::unexpected(d.abandon_object(std::move(w.error())));
        which = *w;
      } else {
        if (auto st = d.enter_value(); !st) return std::unexpected(d.abandon_object(std::move(st.error())));
        auto v = d.read_value(true);
        if (!v) return std::unexpected(d.abandon_object(std::move(v.error())));
        // Appends without looking for the key, so a repeated field stays in the buffer and the
        // record decoder can report it as a duplicate; insert_or_assign would silently keep the
        // later value. The tag is not stored, so deny_unknown_fields does not trip over it.
        body.push_back(key, std::move(*v));
      }
    }
    if (!which) return std::unexpected(d.abandon_object(errors::missing_field(tag)));
    if (auto st = d.leave_object(); !st) return st;
    content = Value(std::move(body));
  } else if (tok->kind == Kind::Array) {
    // The array form: the tag first, then the variant's fields.
    if (auto st = d.enter_array(); !st) return st;
    auto more = d.next_element();
    if (!more) return std::unexpected(d.abandon_array(std::move(more.error())));
    // An empty array has no tag element, so it fails in the same way as an object without the tag
    // key.
    if (!*more) return std::unexpected(d.abandon_array(errors::missing_field(tag)));
    auto w = decode_tag<U>(d);
    if (!w) return std::unexpected(d.abandon_array(std::move(w.error())));
    which = *w;
    Array rest;
    for (;;) {
      auto more2 = d.next_element();
      if (!more2) return std::unexpected(d.abandon_array(std::move(more2.error())));
      if (!*more2) break;
      auto v = d.read_value(true);
      if (!v) return std::unexpected(d.abandon_array(std::move(v.error())));
      // The tag is not part of `rest`: ["SEEK",5] leaves [5], which lines up with Seek's first
      // field. Lengths in later errors therefore do not count the tag.
      rest.push_back(std::move(*v));
    }
    if (auto st = d.leave_array(); !st) return st;
    content = Value(std::move(rest));
  } else {
    return d.fail_type(*tok, internal_expecting<U>());
  }
  // The body is read from the buffer, so its errors carry no place of their
  // own; the enclosing array or object places them.
  return decode_internal_at(out, *which, content, std::make_index_sequence<N>{});
}

// A unit variant written with a payload: only null is accepted there.
inline Status decode_unit_payload(Decoder& d) {
  if (auto st = d.enter_value(); !st) return st;
  auto null = d.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  // take_null reports whether a null was there. If not, the token is read just so the error can
  // say what was found.
  if (!*null) {
    auto tok = d.next();
    if (!tok) return std::unexpected(std::move(tok.error()));
    return d.fail_type(*tok, "unit");
  }
  return d.leave_enum();
}

// Externally tagged.
template <class U, std::size_t I>
Status decode_external_alt(Decoder& d, U& out, bool has_payload) {
  using A = std::remove_cvref_t<decltype(std::get<I>(Union<U>::variants))>;
  using Alt = typename A::type;
  // A bare name is complete once enter_enum has returned, so leave_enum is called only on paths
  // where a payload was entered. This lets both "PAUSE" and {"PAUSE":null} decode to the same unit
  // variant.
  if constexpr (is_unit_alt<A>) {
    out.template emplace<Alt>();
    if (!has_payload) return {};
    return decode_unit_payload(d);
  } else if constexpr (is_record_alt<A>) {
    // The payload is checked before emplace, so a bare name given for a variant that needs data
    // leaves `out` unchanged.
    if (!has_payload) return std::unexpected(errors::invalid_type(unexpected_unit_variant, "struct variant"));
    if (auto st = d.enter_value(); !st) return st;
    auto& alt = out.template emplace<Alt>();
    if (auto st = decode_record(d, alt, RecordName{"struct variant", Union<U>::name, Record<Alt>::name}); !st)
      return st;
    return d.leave_enum();
  } else {
    if (!has_payload) return std::unexpected(errors::invalid_type(unexpected_unit_variant, "newtype variant"));
    if (auto st = d.enter_value(); !st) return st;
    auto& alt = out.template emplace<Alt>();
    constexpr auto member = std::get<I>(Union<U>::variants).member;
    using M = std::remove_cvref_t<decltype(alt.*member)>;
    // The payload is decoded by the member's own codec, so unlike in an internally tagged union it
    // may be a string, number or array as well as a record.
    if (auto st = Codec<M>::decode(d, alt.*member); !st) return st;
    return d.leave_enum();
  }
}

template <class U, std::size_t... I>
Status decode_external_at(Decoder& d, U& out, std::size_t idx, bool has_payload, std::index_sequence<I...>) {
  Status st;
  (void)((idx == I ? (st = decode_external_alt<U, I>(d, out, has_payload), true) : false) || ...);
  return st;
}

// enter_enum supplies the variant name and tells whether a payload follows it. The payload is
// still unread at that point, so the chosen alternative has to enter and leave it itself.
template <class U>
Status decode_external(Decoder& d, U& out) {
  constexpr auto& names = union_names<U>;
  std::string name;
  auto has_payload = d.enter_enum(name);
  if (!has_payload) return std::unexpected(std::move(has_payload.error()));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return decode_external_at(d, out, i, *has_payload, std::make_index_sequence<names.size()>{});
  return d.fail(errors::unknown_variant(name, names));
}

// Finds the description by type, so the variants tuple need not follow the order of the
// std::variant. For Seek in the MusicCommand example it passes Play and Pause and returns 2. An
// alternative with no description stops the build as soon as encoding is instantiated.
template <class U, class Alt, std::size_t I = 0>
constexpr std::size_t alt_index() {
  using A = std::remove_cvref_t<decltype(std::get<I>(Union<U>::variants))>;
  if constexpr (std::is_same_v<typename A::type, Alt>) return I;
  else {
    static_assert(I + 1 < tuple_size<decltype(Union<U>::variants)>, "a variant alternative has no JSON name");
    return alt_index<U, Alt, I + 1>();
  }
}

template <class U>
void encode_union(Encoder& e, const U& v) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        constexpr std::size_t I = alt_index<U, Alt>();
        const auto& desc = std::get<I>(Union<U>::variants);
        using A = std::remove_cvref_t<decltype(desc)>;
        if constexpr (union_internal<U>()) {
          e.begin_object();
          // The tag is written first, and the fields follow in the same object with no nesting. A
          // field whose key equals the tag would produce that key twice.
          e.key(Union<U>::tag);
          e.string(desc.name);
          if constexpr (is_record_alt<A>) {
            encode_fields(e, alt);
          } else if constexpr (is_newtype_alt<A>) {
            using M = std::remove_cvref_t<decltype(alt.*(desc.member))>;
            // The payload's keys are placed beside the tag, which only works for a type that has
            // fields; a string or number would have no key to go under.
            static_assert(HasRecord<M>, "an internally tagged newtype variant must hold a record");
            encode_fields(e, alt.*(desc.member));
          }
          e.end_object();
        } else {
          if constexpr (is_unit_alt<A>) {
            e.string(desc.name);
          } else {
            e.begin_object();
            e.key(desc.name);
            if constexpr (is_record_alt<A>) {
              e.begin_object();
              encode_fields(e, alt);
              e.end_object();
            } else {
              using M = std::remove_cvref_t<decltype(alt.*(desc.member))>;
              Codec<M>::encode(e, alt.*(desc.member));
            }
            e.end_object();
          }
        }
      },
      as_variant(v));
}

// Copies the names out of the name and value pairs, because the unknown-variant error takes a list
// of names alone.
template <class E>
inline constexpr auto enum_names = [] {
  constexpr auto& values = Enum<E>::values;
  std::array<std::string_view, std::size(values)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = values[i].name;
  return names;
}();

}  // namespace detail

// Writes fields in declared order and neither opens nor closes the object. The caller must have
// one open, which is what lets encode_union put a tag in front of them.
template <HasRecord T>
void encode_fields(Encoder& e, const T& v) {
  std::apply([&](const auto&... f) { (detail::encode_field(e, v, f), ...); }, Record<T>::fields);
}

// Chooses the form from the next token. When the Record turns the array form off, that branch is
// not compiled and an array falls through to the type error. `name` affects error texts only, so a
// union can present the same record as one of its variants.
template <HasRecord T>
Status decode_record(Decoder& d, T& out, const RecordName& name) {
  auto tok = d.next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->kind == Kind::Object) return detail::decode_record_map(d, out);
  if constexpr (detail::record_has_array_form<T>()) {
    if (tok->kind == Kind::Array) return detail::decode_record_seq(d, out, name);
  }
  return d.fail_type(*tok, name.expecting());
}

// This and the two specialisations below are told apart by their concepts alone, so a type should
// have just one of Record, Enum and Union; with two of them the choice of codec would be
// ambiguous.
template <HasRecord T>
struct Codec<T> {
  static Status decode(Decoder& d, T& out) { return decode_record(d, out, RecordName{"struct", {}, Record<T>::name}); }
  static void encode(Encoder& e, const T& v) {
    e.begin_object();
    encode_fields(e, v);
    e.end_object();
  }
};

// Reading accepts a name alone or a name with a null payload, through the same enter_enum step as
// externally tagged unions. If two names share a value, both can be read, but writing uses the one
// listed first.
template <HasEnum E>
struct Codec<E> {
  static Status decode(Decoder& d, E& out) {
    constexpr auto& values = Enum<E>::values;
    std::string name;
    auto has_payload = d.enter_enum(name);
    if (!has_payload) return std::unexpected(std::move(has_payload.error()));
    for (const auto& v : values) {
      if (v.name != name) continue;
      // Assigned before any payload is checked, so a failure in decode_unit_payload leaves the new
      // value in `out`.
      out = v.value;
      if (!*has_payload) return {};
      return detail::decode_unit_payload(d);
    }
    return d.fail(errors::unknown_variant(name, detail::enum_names<E>));
  }
  static void encode(Encoder& e, const E& v) {
    for (const auto& n : Enum<E>::values) {
      if (n.value == v) {
        e.string(n.name);
        return;
      }
    }
    // Reached when the enum holds a value that has no entry in `values`, such as an enumerator
    // added without a name. Encoding returns no status, so this cannot be reported as an ordinary
    // error.
    base::panic(std::string("value without a JSON name in enum ") + std::string(Enum<E>::name));
  }
};

template <HasUnion U>
struct Codec<U> {
  static Status decode(Decoder& d, U& out) {
    // The tagging style is settled at compile time, so the branch not taken is never instantiated;
    // decode_internal reads Union<U>::tag, which an externally tagged union does not have.
    if constexpr (detail::union_internal<U>()) return detail::decode_internal(d, out);
    else return detail::decode_external(d, out);
  }
  static void encode(Encoder& e, const U& v) { detail::encode_union(e, v); }
};

}  // namespace base::json
