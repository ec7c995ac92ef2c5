/*
 * Checks that a cancelled token stops the thread that set it and no other.
 */
#include "desktop/core/playback_request.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace desktop {
namespace {

TEST(PlaybackRequest, SlotIsPerThreadAndRestorable) {
  EXPECT_TRUE(check_playback_cancelled());
  auto token = make_playback_request();
  auto previous = set_playback_request(token);
  EXPECT_EQ(previous, nullptr);
  EXPECT_TRUE(check_playback_cancelled());
  token->store(true);
  EXPECT_EQ(check_playback_cancelled().error(), "Playback request cancelled");
  // The token is already cancelled here, so this success shows that a new thread starts with an
  // empty slot.
  std::thread other([] { EXPECT_TRUE(check_playback_cancelled()); });
  other.join();
  EXPECT_EQ(set_playback_request(previous), token);
  EXPECT_TRUE(check_playback_cancelled());
}

}  // namespace
}  // namespace desktop
