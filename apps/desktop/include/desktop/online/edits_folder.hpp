#pragma once
// The folder of downloaded clips: its purge at the first use in a process,
// and the wording of a clip that cannot be read.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace desktop {

// "не удалось прочитать клип: {cause}"
std::string format_clip_read_error(std::string_view cause);

// The first call in the process deletes the files in `folder` (not its
// subfolders), ignoring every failure; later calls do nothing, and
// concurrent first callers wait for the first. A file named "<id>-<pid>.<ext>"
// whose pid is a live process is spared: another running copy of the program
// may be writing it. `once` is the process's own unless a caller gives one.
std::once_flag& edits_purge_once();
void purge_edits_folder_once(const std::filesystem::path& folder, std::once_flag& once = edits_purge_once());

}  // namespace desktop
