#pragma once
// Fixtures of the command tests: the application handle of a smoke run in a
// fresh, migrated data folder (its caches below it, as a smoke run has them).
#include <optional>
#include <string>
#include <string_view>

#include "library/library_test_support.hpp"
#include "platform/shell.hpp"

namespace desktop::testing {

class AppTest : public LibraryTest {
 protected:
  fs::path audio_cache_dir() const { return data() / "caches" / "audio-hq-v2"; }
  fs::path offline_dir() const { return data() / "offline"; }

  platform::shell::Shell shell_{smoke_shell_config(data())};
  platform::shell::AppHandle app_ = shell_.handle();
};

}  // namespace desktop::testing
