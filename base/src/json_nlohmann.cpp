/*
 * Converts base::json values to nlohmann's ordered_json and back, recursing through arrays and
 * objects and building a new tree in either direction.
 */
#include "base/json/nlohmann.hpp"

namespace base::json {

nlohmann::ordered_json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return *v.as_bool();
    case Kind::Unsigned: return v.unsigned_value();
    case Kind::Signed: return v.signed_value();
    case Kind::Float: return v.float_value();
    case Kind::String: return *v.as_string();
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& x : *v.as_array()) out.push_back(to_nlohmann(x));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      // Assigning through operator[] folds a repeated key into one entry that holds the last
      // value, while the array branch keeps each item it meets.
      for (const auto& [k, x] : *v.as_object()) out[k] = to_nlohmann(x);
      return out;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::boolean: return Value(j.get<bool>());
    case T::number_unsigned: return Value(j.get<std::uint64_t>());
    // The cast gives the constructor the same argument type whichever type the platform uses for
    // int64_t.
    case T::number_integer: return Value(static_cast<long long>(j.get<std::int64_t>()));
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::array: {
      Array out;
      out.reserve(j.size());
      for (const auto& x : j) out.push_back(from_nlohmann(x));
      return Value(std::move(out));
    }
    case T::object: {
      Object out;
      out.reserve(j.size());
      for (const auto& [k, x] : j.items()) out.push_back(k, from_nlohmann(x));
      return Value(std::move(out));
    }
    // Null lands here, and so do nlohmann's binary and discarded kinds, which therefore also come
    // out as null.
    default: return Value();
  }
}

}  // namespace base::json
