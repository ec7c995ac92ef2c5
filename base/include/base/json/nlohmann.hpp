#pragma once
// Bridges between our Value and nlohmann::ordered_json, for code that holds
// the latter. Reading and writing of stored files and command arguments go
// through base/json.hpp, not through nlohmann (whose reader is not strict and
// whose number texts differ).
#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace base::json {

nlohmann::ordered_json to_nlohmann(const Value& v);
// Integers keep their class (unsigned / signed); binary values become null.
Value from_nlohmann(const nlohmann::ordered_json& j);

}  // namespace base::json
