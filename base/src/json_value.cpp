// The generic value.
#include <algorithm>

#include "base/json/value.hpp"

namespace base::json {

// Entries go in one by one through insert_or_assign(), so a repeated key keeps its first position
// and takes the later value: {a:1, b:2, a:3} becomes {a:3, b:2}.
Object::Object(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

const Value* Object::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return push_back(std::move(key), std::move(value));
}

// Appends without looking for the key, so repeats can be stored. find() then returns the earliest
// one: after pushing a:1 and a:2, looking up a gives 1.
Value& Object::push_back(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Member order does not count: with unique keys, {a:1, b:2} equals {b:2, a:1}. Comparing the sizes
// first is what catches members that b has beyond those of a.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* w = b.find(k);
    if (!w || !(*w == v)) return false;
  }
  return true;
}

// Integers of zero and above are stored unsigned, so 5 has one representation whether it came from
// a signed or an unsigned source.
Value::Value(long long i) {
  if (i < 0) v_ = static_cast<std::int64_t>(i);
  else v_ = static_cast<std::uint64_t>(i);
}

// Writes the signed alternative directly, without the sign test of the constructor, so even 5 is
// held as signed here.
Value Value::signed_integer(std::int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}

const std::uint64_t* Value::as_u64() const { return std::get_if<std::uint64_t>(&v_); }

bool Value::as_i64(std::int64_t& out) const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    // 9223372036854775807 still fits; one more is refused, and out is left as it was.
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    out = *i;
    return true;
  }
  return false;
}

bool Value::as_f64(double& out) const {
  switch (kind()) {
    case Kind::Unsigned: out = static_cast<double>(unsigned_value()); return true;
    case Kind::Signed: out = static_cast<double>(signed_value()); return true;
    case Kind::Float: out = float_value(); return true;
    default: return false;
  }
}

namespace {
// Both operator[] overloads return this object on a miss, so lookups can be chained through absent
// members without a null check.
const Value null_value;
}

const Value& Value::operator[](std::string_view key) const {
  if (const Object* o = as_object())
    if (const Value* v = o->find(key)) return *v;
  return null_value;
}

const Value& Value::operator[](std::size_t index) const {
  if (const Array* a = as_array())
    if (index < a->size()) return (*a)[index];
  return null_value;
}

}  // namespace base::json
