// The writers: compact and pretty text, and values.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/json.hpp"

namespace base::json {

namespace {

// Copies stretches of plain bytes in one go and breaks them only where an escape is needed. Bytes
// from 0x80 up count as plain, so UTF-8 text passes through unescaped.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        // This continues the loop, not the switch: the byte stays part of the current run. Other
        // control bytes fall out of the switch with esc still null and get the numeric form below.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + start, i - start);
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
    // The next run starts after the escaped byte, which has already been written in its escaped
    // form.
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Writes JSON text as the calls arrive, without building a tree. The levels stack holds the open
// containers, and its counts decide where commas and line breaks go. Begin and end calls must
// balance, and inside an object each key must be followed by one value.
class TextEncoder final : public Encoder {
 public:
  TextEncoder(std::string& out, bool pretty, bool sort_keys) : out_(out), pretty_(pretty), sort_(sort_keys) {}

  void null() override {
    before_value();
    out_ += "null";
    after_value();
  }
  void boolean(bool b) override {
    before_value();
    out_ += b ? "true" : "false";
    after_value();
  }
  void u64(std::uint64_t u) override {
    before_value();
    out_ += std::to_string(u);
    after_value();
  }
  void i64(std::int64_t i) override {
    before_value();
    out_ += std::to_string(i);
    after_value();
  }
  void f64(double f) override {
    before_value();
    // JSON has no spelling for NaN or the infinities, so they are written as null.
    out_ += std::isfinite(f) ? format_f64(f) : "null";
    after_value();
  }
  void f32(float f) override {
    before_value();
    out_ += std::isfinite(f) ? format_f32(f) : "null";
    after_value();
  }
  void string(std::string_view s) override {
    before_value();
    write_escaped(out_, s);
    after_value();
  }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  void begin_object() override { open('{'); }
  // The key writes the member's separator and sets the flag that tells the following value not to
  // write another.
  void key(std::string_view k) override {
    separate();
    write_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    key_pending_ = true;
  }
  void end_object() override { close('}'); }

  // Goes through the same methods a caller would use, so separators and indentation come out alike
  // for a stored tree and for direct calls. Nested values recurse, which applies the sort setting
  // at each depth.
  void value(const Value& v) override {
    switch (v.kind()) {
      case Kind::Null: null(); return;
      case Kind::Bool: boolean(*v.as_bool()); return;
      case Kind::Unsigned: u64(v.unsigned_value()); return;
      case Kind::Signed: i64(v.signed_value()); return;
      case Kind::Float: f64(v.float_value()); return;
      case Kind::String: string(*v.as_string()); return;
      case Kind::Array:
        begin_array();
        for (const auto& x : *v.as_array()) value(x);
        end_array();
        return;
      case Kind::Object: {
        const Object& o = *v.as_object();
        begin_object();
        if (sort_) {
          std::vector<const Object::Entry*> entries;
          entries.reserve(o.size());
          for (const auto& e : o) entries.push_back(&e);
          // Sorts pointers, so no member is copied and the value itself keeps its order.
          std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
          for (const auto* e : entries) {
            key(e->first);
            value(e->second);
          }
        } else {
          for (const auto& [k, x] : o) {
            key(k);
            value(x);
          }
        }
        end_object();
        return;
      }
    }
  }

 private:
  struct Level {
    std::size_t count = 0;
    bool object = false;
  };

  // Two spaces for each open container, so callers must push or pop the level before indenting.
  void indent() { out_.append(levels_.size() * 2, ' '); }

  // What comes before the next element or member of the innermost level:
  // the comma after the one before it and, pretty, a line of its own.
  void separate() {
    Level& l = levels_.back();
    if (pretty_) {
      // Pretty output of [1,2] is an opening bracket, then a new line with two spaces and 1, then
      // a comma, a new line, two spaces and 2. The first element has no comma since its count is
      // still 0.
      out_ += l.count == 0 ? "\n" : ",\n";
      indent();
    } else if (l.count > 0) {
      out_ += ',';
    }
    ++l.count;
  }

  // An array element opens with its separator; an object member's value
  // follows its key, which wrote the separator.
  void before_value() {
    if (key_pending_) {
      key_pending_ = false;
      return;
    }
    // At the root there is no level, and so no separator.
    if (!levels_.empty()) separate();
  }
  void after_value() {}

  void open(char c) {
    // The container is itself an element or member value of its parent, so the separator must be
    // written before the new level is pushed.
    before_value();
    out_ += c;
    levels_.push_back({0, c == '{'});
  }
  void close(char c) {
    // The count has to be read before the pop removes it. Indenting after the pop lines the
    // closing bracket up with the parent's content, and an empty container stays on one line as []
    // or {}.
    const bool had = levels_.back().count > 0;
    levels_.pop_back();
    if (pretty_ && had) {
      out_ += '\n';
      indent();
    }
    out_ += c;
    after_value();
  }

  std::string& out_;
  bool pretty_;
  bool sort_;
  bool key_pending_ = false;
  std::vector<Level> levels_;
};

// Builds a value from the same calls. Open containers wait on a stack, and each is moved into its
// parent once it is closed; the outermost one becomes the root.
class ValueEncoder final : public Encoder {
 public:
  void null() override { put(Value()); }
  void boolean(bool b) override { put(Value(b)); }
  void u64(std::uint64_t u) override { put(Value(u)); }
  // The cast selects the constructor that stores numbers from zero up as unsigned, so i64(5) and
  // u64(5) build the same value.
  void i64(std::int64_t i) override { put(Value(static_cast<long long>(i))); }
  void f64(double f) override { put(std::isfinite(f) ? Value(f) : Value()); }
  void f32(float f) override { put(std::isfinite(f) ? Value(f) : Value()); }
  void string(std::string_view s) override { put(Value(s)); }
  void begin_array() override { stack_.push_back({Value(Array{}), {}}); }
  void end_array() override { pop(); }
  void begin_object() override { stack_.push_back({Value(Object{}), {}}); }
  // The key is kept with the innermost open object until put() takes it along with the value. An
  // object must be open.
  void key(std::string_view k) override { stack_.back().key.assign(k); }
  void end_object() override { pop(); }
  void value(const Value& v) override { put(v); }

  Value take() { return std::move(root_); }

 private:
  struct Open {
    Value container;
    std::string key;
  };
  void put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Open& top = stack_.back();
    // Appending does no search for the key, so repeated keys are all kept, in call order.
    if (Array* a = top.container.as_array()) a->push_back(std::move(v));
    else top.container.as_object()->push_back(std::move(top.key), std::move(v));
  }
  void pop() {
    // The container is moved out before its stack entry is destroyed. After the pop the parent is
    // on top, so put() attaches it there, or makes it the root if the stack is empty.
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    put(std::move(done));
  }
  std::vector<Open> stack_;
  Value root_;
};

}  // namespace

namespace detail {

void encode_text(std::string& out, bool pretty, EncodeFn fn, const void* in) {
  // Text is appended to whatever out already holds, and members keep the order in which they are
  // encoded.
  TextEncoder e(out, pretty, false);
  fn(e, in);
}

Value encode_value(EncodeFn fn, const void* in) {
  ValueEncoder e;
  fn(e, in);
  return e.take();
}

}  // namespace detail

std::string to_string_sorted(const Value& v) {
  std::string out;
  TextEncoder e(out, false, true);
  e.value(v);
  return out;
}

std::string to_string_pretty_sorted(const Value& v) {
  std::string out;
  TextEncoder e(out, true, true);
  e.value(v);
  return out;
}

}  // namespace base::json
