#pragma once
// Reading a generic value as a typed one. Errors carry no place.
#include <vector>

#include "base/json/codec.hpp"

namespace base::json::detail {

// `sorted`: objects are read in byte order of their keys, as a generic
// value (a sorted map) hands them out; that order decides which of
// several faults is reported. A union's buffered body is read in document
// order instead.
class ValueDecoder final : public Decoder {
 public:
  ValueDecoder(const Value& root, bool sorted) : cur_(&root), sorted_(sorted) {}

  bool reads_text() const override { return false; }
  Decoded<Token> next() override;
  Decoded<bool> take_null() override;
  Peek peek() override;
  Status enter_array() override;
  Decoded<bool> next_element() override;
  Status leave_array() override;
  Status enter_object() override;
  Decoded<bool> next_key(std::string& key) override;
  Status enter_value() override;
  Status leave_object() override;
  Status skip() override;
  Decoded<Value> read_value(bool keep_duplicates) override;
  Decoded<bool> enter_enum(std::string& variant) override;
  Status leave_enum() override;
  DecodeError place(DecodeError e) override { return e; }
  DecodeError abandon_array(DecodeError e) override;
  DecodeError abandon_object(DecodeError e) override;

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
    // The members in reading order, when that is not the stored order.
    std::vector<const Object::Entry*> order;
  };
  static DecodeError misuse();
  const Value* cur_;  // the value read next; null when none is due
  const Value* pending_ = nullptr;  // an object member's value, due after enter_value()
  bool sorted_;
  std::vector<Frame> frames_;
};

}  // namespace base::json::detail
