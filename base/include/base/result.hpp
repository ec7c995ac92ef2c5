#pragma once
// Failures travel as values: the error is the listener-facing text.
#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string text) { return Error(std::move(text)); }

// Result<void> success value, for readability at return sites.
inline Result<void> ok() { return {}; }

}  // namespace base
