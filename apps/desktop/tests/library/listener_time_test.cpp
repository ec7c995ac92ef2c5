// The listener's UTC offset through its command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "desktop/app/dispatch.hpp"
#include "desktop/library/listener_time.hpp"
#include "platform/shell.hpp"

namespace desktop {
namespace {

// Sends listen_set_timezone through the command table, the way a shell command arrives, then reads
// the result back with listener_utc_offset. Accepted minutes are clamped to 840 either way; a
// refused body gives an error text and leaves the offset alone. The offset outlives each call, so
// the order of the checks matters.
TEST(ListenTimezone, TheOffsetIsClampedAndABadArgumentChangesNothing) {
  platform::shell::Shell shell{platform::shell::ShellConfig{}};
  auto send = [&](std::string body) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answered = reply->get_future();
    platform::shell::Responder responder("listen_set_timezone", [reply](platform::shell::Reply r) {
      reply->set_value(r ? *r : "error: " + r.error());
    });
    EXPECT_TRUE(dispatch::command_table().dispatch(
        platform::shell::CommandCall{"listen_set_timezone", std::move(body), false, shell.handle(), responder}));
    return answered.get();
  };
  struct Case {
    const char* body;
    std::int32_t offset;
  };
  for (const Case& c : {Case{R"({"minutes":-900})", -840}, Case{R"({"minutes":900})", 840},
                        Case{R"({"minutes":180})", 180}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(send(c.body), "null");
    EXPECT_EQ(listener_utc_offset(), c.offset);
  }
  for (const char* refused : {R"({"minutes":1.5})", R"({"minutes":2147483648})", R"({"minutes":"60"})", "{}"}) {
    SCOPED_TRACE(refused);
    EXPECT_THAT(send(refused), ::testing::StartsWith("error: invalid args `minutes` for command `listen_set_timezone`"));
    // 180 is what the last accepted case left, so a refused body that still wrote something would
    // show here.
    EXPECT_EQ(listener_utc_offset(), 180);
  }
  // Puts the offset back to zero, since it is not tied to this test's shell and would stay at 180.
  listen_set_timezone(0);
}

}  // namespace
}  // namespace desktop
