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
// is spared while it is written: with another live pid, by another running
// copy of the program; with this process's pid, only while a ClipFileInUse
// names it (an earlier run that had the same pid left the others). `once` is
// the process's own unless a caller gives one.
std::once_flag& edits_purge_once();
void purge_edits_folder_once(const std::filesystem::path& folder, std::once_flag& once = edits_purge_once());

// Marks a clip file as being written by this process for as long as it
// lives, so that the purge leaves it. Made before the file is.
class ClipFileInUse {
 public:
  explicit ClipFileInUse(std::filesystem::path file);
  ~ClipFileInUse();
  ClipFileInUse(const ClipFileInUse&) = delete;
  ClipFileInUse& operator=(const ClipFileInUse&) = delete;

 private:
  std::filesystem::path file_;
};

}  // namespace desktop
