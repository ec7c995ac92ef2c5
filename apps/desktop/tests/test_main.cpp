// The tests end as the program does (main.cpp): with _exit, leaving the
// workers that the code under test detached where they are. Returning from
// main would run the libraries' clean-up at exit, and OpenSSL's frees its
// locks and tables under workers still inside a request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The system's own yt-dlp must never run by accident (it would reach the
  // internet): a test that wants one names it, or looks it up on a search
  // path of its own with this setting cleared.
  ::setenv("TAVILUNE_YTDLP", "/nonexistent/yt-dlp", 0);
  const int result = RUN_ALL_TESTS();
  audio_engine::testing::Fixtures::remove_folder();
  std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
  // _exit skips the leak check that would run at exit.
  __lsan_do_leak_check();
#endif
  ::_exit(result);
}
