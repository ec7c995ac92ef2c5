#pragma once
// The generic JSON value: what a payload kept as JSON is held in, and what
// `parse` returns. Numbers keep their spelling class: a non-negative integer
// is Unsigned, a negative one Signed, anything with a fraction or an exponent
// (or an integer beyond the 64-bit ranges, or -0) is Float.
//
// Objects keep their keys in insertion order and hold each key once (a parsed
// object with a repeated key keeps the later value at the place of the first).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class Value;

// An insertion-ordered object. Lookups are linear: objects read from stored
// files are small; large maps are read into std::map through the codecs.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Entry> entries);

  // Defined after Value: clang instantiates these where they stand.
  std::size_t size() const;
  bool empty() const;
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Null when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, else appends.
  Value& insert_or_assign(std::string key, Value value);
  // Appends without looking for the key; for builders that know keys are new.
  Value& push_back(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Entry> entries_;
};

using Array = std::vector<Value>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers: non-negative ones are Unsigned, negative ones Signed.
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i);
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  // An f32 is held widened: one float kind, whatever the target was.
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value signed_integer(std::int64_t i);  // Signed even when >= 0 (parsers only)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float; }
  bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed views: null when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // Numbers: the integer when it fits the type (Unsigned or Signed only);
  // as_f64 converts any number.
  const std::uint64_t* as_u64() const;
  bool as_i64(std::int64_t& out) const;
  bool as_f64(double& out) const;
  // The raw held number, for the kinds that hold it.
  std::uint64_t unsigned_value() const { return std::get<std::uint64_t>(v_); }
  std::int64_t signed_value() const { return std::get<std::int64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }

  // Member lookup; the null value when this is no object or the key is absent.
  const Value& operator[](std::string_view key) const;
  // Element lookup; the null value when out of range or no array.
  const Value& operator[](std::size_t index) const;

  // Unsigned 1 and Float 1.0 are different values: the kind is part of it.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }

}  // namespace base::json
