#pragma once
// A field of this process's /proc/self/status in KiB (VmRSS:, VmHWM:, …);
// -1 when it is missing.
#include <fstream>
#include <string>

namespace bench {

inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

}  // namespace bench
