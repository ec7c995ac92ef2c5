/*
 * Walks a generic value in place and hands it out piece by piece, as a parser would. A cursor
 * points at the value due next; reading or entering it clears the cursor, and moving to another
 * element or member value sets it again. Open containers are kept on a stack of frames with a
 * count of what has been handed out, and a member's value waits between its key and the call that
 * enters it. The decoder holds pointers into the tree, so the tree must outlive it and stay
 * unchanged meanwhile.
 */
#include "json_value_decoder.hpp"

#include <algorithm>
#include <unordered_map>

namespace base::json::detail {

DecodeError ValueDecoder::misuse() { return errors::custom("JSON decoder used out of order"); }

// Scalars are consumed here. An array or object leaves the cursor set, because enter_array() or
// enter_object() needs it to open the container.
Decoded<Token> ValueDecoder::next() {
  if (!cur_) return std::unexpected(misuse());
  const Value& v = *cur_;
  Token t;
  t.kind = v.kind();
  switch (t.kind) {
    case Kind::Null: break;
    case Kind::Bool: t.boolean = *v.as_bool(); break;
    case Kind::Unsigned: t.u = v.unsigned_value(); break;
    case Kind::Signed: t.i = v.signed_value(); break;
    case Kind::Float: t.f = v.float_value(); break;
    case Kind::String: t.string = *v.as_string(); break;
    case Kind::Array:
    case Kind::Object: return t;  // announced, entered later
  }
  cur_ = nullptr;
  return t;
}

Decoded<bool> ValueDecoder::take_null() {
  if (!cur_) return std::unexpected(misuse());
  // A value that is not null stays due, so the caller can go on to read it as its real type.
  if (!cur_->is_null()) return false;
  cur_ = nullptr;
  return true;
}

Peek ValueDecoder::peek() {
  if (!cur_) return Peek::End;
  switch (cur_->kind()) {
    case Kind::Null: return Peek::Null;
    case Kind::Bool: return Peek::Bool;
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float: return Peek::Number;
    case Kind::String: return Peek::String;
    case Kind::Array: return Peek::Array;
    case Kind::Object: return Peek::Object;
  }
  return Peek::Other;
}

Status ValueDecoder::enter_array() {
  if (!cur_ || !cur_->is_array()) return std::unexpected(misuse());
  frames_.push_back({cur_, 0, {}});
  cur_ = nullptr;
  return {};
}

Decoded<bool> ValueDecoder::next_element() {
  if (frames_.empty()) return std::unexpected(misuse());
  Frame& f = frames_.back();
  const Array& a = *f.container->as_array();
  if (f.index >= a.size()) return false;
  // The index moves on as the element is handed out, so it equals the number delivered so far;
  // leave_array() relies on that.
  cur_ = &a[f.index++];
  return true;
}

Status ValueDecoder::leave_array() {
  if (frames_.empty()) return std::unexpected(misuse());
  // Both numbers are read before the pop destroys the frame. The frame goes even when elements
  // remain: leaving after 2 of 3 elements reports a length error for 3, with the stack already
  // back at the parent.
  const std::size_t index = frames_.back().index;
  const std::size_t len = frames_.back().container->as_array()->size();
  frames_.pop_back();
  if (index < len) return std::unexpected(errors::invalid_length(len, "fewer elements in array"));
  return {};
}

Status ValueDecoder::enter_object() {
  if (!cur_ || !cur_->is_object()) return std::unexpected(misuse());
  Frame f{cur_, 0, {}};
  const Object& o = *cur_->as_object();
  if (sorted_ && o.size() > 1) {
    bool in_order = true;
    // Compares neighbours and stops at the first pair out of order, so objects already sorted need
    // no extra list. The strict comparison also sends equal neighbouring keys to the sort.
    for (auto it = o.begin() + 1; it != o.end() && in_order; ++it) in_order = (it - 1)->first < it->first;
    if (!in_order) {
      f.order.reserve(o.size());
      for (const auto& e : o) f.order.push_back(&e);
      // The stable sort keeps repeated keys in stored order, so the later one is still read later.
      std::stable_sort(f.order.begin(), f.order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
  }
  frames_.push_back(std::move(f));
  cur_ = nullptr;
  return {};
}

Decoded<bool> ValueDecoder::next_key(std::string& key) {
  if (frames_.empty()) return std::unexpected(misuse());
  Frame& f = frames_.back();
  const Object& o = *f.container->as_object();
  if (f.index >= o.size()) return false;
  // An empty order list means that the stored order is the reading order.
  const auto& entry =
      f.order.empty() ? *(o.begin() + static_cast<std::ptrdiff_t>(f.index)) : *f.order[f.index];
  ++f.index;
  key = entry.first;
  // The value is parked rather than made current: the caller has to call enter_value() before
  // reading or skipping it.
  pending_ = &entry.second;
  return true;
}

Status ValueDecoder::enter_value() {
  if (!pending_) return std::unexpected(misuse());
  cur_ = pending_;
  pending_ = nullptr;
  return {};
}

Status ValueDecoder::leave_object() {
  if (frames_.empty()) return std::unexpected(misuse());
  const std::size_t index = frames_.back().index;
  const std::size_t len = frames_.back().container->as_object()->size();
  frames_.pop_back();
  if (index < len) return std::unexpected(errors::invalid_length(len, "fewer elements in map"));
  return {};
}

// Drops the frame without the length check of leave_array(), so a fault inside an element is
// passed on instead of being replaced by a complaint about unread elements.
DecodeError ValueDecoder::abandon_array(DecodeError e) {
  if (!frames_.empty()) frames_.pop_back();
  return e;
}

DecodeError ValueDecoder::abandon_object(DecodeError e) {
  if (!frames_.empty()) frames_.pop_back();
  return e;
}

Status ValueDecoder::skip() {
  if (!cur_) return std::unexpected(misuse());
  // Clearing the pointer drops the whole subtree at once; nothing below it needs visiting.
  cur_ = nullptr;
  return {};
}

namespace {

// A copy in which each object holds every key once, keeping the later value
// (a union's buffered body keeps repeated keys; a generic value does not).
Value collapse(const Value& v) {
  if (const Array* a = v.as_array()) {
    Array out;
    out.reserve(a->size());
    for (const auto& x : *a) out.push_back(collapse(x));
    return Value(std::move(out));
  }
  if (const Object* o = v.as_object()) {
    Object out;
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<const Object::Entry*> kept;
    kept.reserve(o->size());
    for (const auto& e : *o) {
      // Small objects are searched linearly. From 16 members on, a hash map takes a key to its
      // slot in kept; its string views point into the source object, which outlives the map.
      if (o->size() < 16) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Object::Entry* k) { return k->first == e.first; });
        if (same == kept.end()) kept.push_back(&e);
        else *same = &e;
        continue;
      }
      // emplace leaves an existing entry alone and returns it, so a repeat finds the slot of its
      // first occurrence: {a:1, b:2, a:3} ends as {a:3, b:2}.
      auto [it, fresh] = index.emplace(e.first, kept.size());
      if (fresh) kept.push_back(&e);
      else kept[it->second] = &e;
    }
    // Slots are in order of first occurrence, each holding the later value.
    for (const auto* e : kept) out.push_back(e->first, collapse(e->second));
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

Decoded<Value> ValueDecoder::read_value(bool keep_duplicates) {
  if (!cur_) return std::unexpected(misuse());
  Value v = keep_duplicates ? *cur_ : collapse(*cur_);
  cur_ = nullptr;
  return v;
}

// A string is a variant without a body and returns false. An object with one member returns true,
// with the key as the variant and the body parked for enter_value(): {"circle": 2} yields circle,
// then 2.
Decoded<bool> ValueDecoder::enter_enum(std::string& variant) {
  if (!cur_) return std::unexpected(misuse());
  const Value& v = *cur_;
  if (const std::string* s = v.as_string()) {
    variant = *s;
    cur_ = nullptr;
    return false;
  }
  if (const Object* o = v.as_object()) {
    if (o->size() != 1) return std::unexpected(errors::invalid_value(unexpected_map, "map with a single key"));
    variant = o->begin()->first;
    pending_ = &o->begin()->second;
    cur_ = nullptr;
    return true;
  }
  // Neither form fits, so the value is read as a token just to describe it in the error.
  auto tok = next();
  if (!tok) return std::unexpected(std::move(tok.error()));
  return std::unexpected(errors::invalid_type(describe(*tok), "string or map"));
}

// enter_enum() pushes no frame, so there is nothing to close.
Status ValueDecoder::leave_enum() { return {}; }

}  // namespace base::json::detail
