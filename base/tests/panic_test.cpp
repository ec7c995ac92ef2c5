#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The hook in force before any is installed prints to standard error.
std::string printed_by_default_hook(const base::PanicInfo& info) {
  base::set_panic_hook(nullptr);
  const base::PanicHook hook = base::take_panic_hook();
  testing::internal::CaptureStderr();
  hook(info);
  return testing::internal::GetCapturedStderr();
}

TEST(PanicHook, DefaultHookPrintsTheMessageOnlyWhenThereIsOne) {
  struct Case {
    std::optional<std::string> message;
    std::string printed;
  };
  const Case cases[] = {
      {"disk gone", "thread 'engine' panicked at audio-engine/src/player.cpp:12:5:\ndisk gone\n"},
      {"", "thread 'engine' panicked at audio-engine/src/player.cpp:12:5:\n\n"},
      // Without a message the location is the whole report, as in crash.log.
      {std::nullopt, "thread 'engine' panicked at audio-engine/src/player.cpp:12:5\n"},
  };
  for (const auto& c : cases) {
    base::PanicInfo info{c.message, {"audio-engine/src/player.cpp", 12, 5}, "engine"};
    EXPECT_EQ(printed_by_default_hook(info), c.printed) << c.message.value_or("(none)");
  }
}

}  // namespace
