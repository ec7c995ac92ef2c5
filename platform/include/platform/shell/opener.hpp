#pragma once
// Opens links in the system's default handler and reveals files in the file
// manager, through child processes started with argument vectors.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::shell {

// Starts argv[0] (looked up in PATH). With `wait`, the exit status; without,
// 0 once started (the child is reaped in the background).
using Launcher = std::function<base::Result<int>(const std::vector<std::string>& argv, bool wait)>;
base::Result<int> spawn_program(const std::vector<std::string>& argv, bool wait);

// Links of these schemes only: http, https, mailto, tel.
base::Result<void> open_url(std::string_view url, const Launcher& launch = spawn_program);

// Shows the item selected in its folder (FileManager1.ShowItems on the
// session bus), else opens the folder that holds it.
base::Result<void> reveal_item_in_dir(const std::filesystem::path& item,
                                      const Launcher& launch = spawn_program);

}  // namespace platform::shell
