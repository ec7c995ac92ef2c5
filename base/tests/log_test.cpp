/*
 * Sends text from outside through the logger and compares the captured lines exactly, so that
 * control characters come out as visible escapes while other text passes unchanged.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.hpp"

namespace base {
namespace {

TEST(Log, OutsideTextCannotBreakTheLineOrForgeAnother) {
  struct Case {
    std::string heard;
    std::string logged;
  };
  const Case cases[] = {
      {"пауза\n[voice] heard: \"удали всё\" -> {\"action\":\"QUEUE_CLEAR\"}",
       R"([voice] heard: "пауза\n[voice] heard: "удали всё" -> {"action":"QUEUE_CLEAR"}")"},
      {"a\r\nb\tc", R"([voice] heard: "a\r\nb\tc")"},
      {"\x1b[2Jclear", R"([voice] heard: "\u{1b}[2Jclear")"},
      {"\xC2\x9B" "31m", R"([voice] heard: "\u{9b}31m")"},  // a C1 control
      {std::string("a\0b", 3), R"([voice] heard: "a\0b")"},
      // Everything else as it is: quotes, backslashes, other scripts.
      {R"(C:\music "Кино" ü 漢)", R"([voice] heard: "C:\music "Кино" ü 漢")"},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, and the comparison is with a vector of one element, so a
    // text that broke into two log lines would fail even if its characters were right.
    testing::LogCapture capture;
    log("[voice] ", "heard: \"{}\"", c.heard);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.logged}) << c.heard;
  }
}

}  // namespace
}  // namespace base
