#pragma once
// The rename loop with its system calls passed in, so tests can make a rename
// fail the way a busy file does.
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/file.hpp"

namespace base::detail {

// Returns 0 or the errno of the failed rename.
using RenameFn = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

Result<void> rename_retrying_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                  IfTargetExists if_exists, const RenameFn& rename_fn,
                                  const SleepFn& sleep_fn);

}  // namespace base::detail
