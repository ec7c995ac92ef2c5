#pragma once
// The data folder's lock, held by the running program for its whole life:
// one program per folder, and what tells clients a running program from the
// ipc.json a killed one left (data_dir_held).
#include <filesystem>
#include <optional>

#include "base/file.hpp"
#include "base/result.hpp"
#include "platform/shell/ipc_file.hpp"

namespace platform::shell {

// Takes kDataLockFile in `data_dir` (made 0600 when missing) without waiting
// for another program: none while one holds it. Before anyone holds it, the
// ipc.json a killed program left is removed, so that while a program holds
// the lock that file is absent or its own. A client that looks holds the
// lock shared for a moment; looks, and any other shared holder, are waited
// out (no program runs while they hold it) in the lock itself, so the start
// goes on the moment the last one lets go. One that holds on for long is
// named in the log, again each time the wait has doubled; another start that
// takes the lock first in the meantime makes this one none.
base::Result<std::optional<base::ExclusiveFileLock>> take_data_dir_lock(const std::filesystem::path& data_dir);

}  // namespace platform::shell
