#include "audio_engine/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace audio_engine {
namespace {

using namespace std::chrono_literals;

// Whichever end goes first, the other end learns of it, and the last end to
// go frees the channel cleanly (a sanitizer build sees a fault here).
TEST(MpscChannel, EitherEndMayGoFirst) {
  struct Case {
    std::string name;
    bool receiver_first;
    int senders;
  };
  for (const Case& c : {Case{"receiver first, one sender", true, 1}, Case{"receiver first, three senders", true, 3},
                        Case{"senders first", false, 3}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = mpsc::channel<std::string>();
    auto receiver = std::make_unique<mpsc::Receiver<std::string>>(std::move(rx));
    std::vector<std::unique_ptr<mpsc::Sender<std::string>>> senders;
    senders.push_back(std::make_unique<mpsc::Sender<std::string>>(std::move(tx)));
    for (int i = 1; i < c.senders; ++i) senders.push_back(std::make_unique<mpsc::Sender<std::string>>(*senders[0]));
    ASSERT_TRUE(senders.back()->send("queued"));

    if (c.receiver_first) {
      receiver.reset();
      for (auto& s : senders) {
        EXPECT_FALSE(s->send("lost"));
        s.reset();
      }
    } else {
      senders.clear();
      EXPECT_EQ(receiver->recv(), "queued");
      EXPECT_EQ(receiver->recv(), std::nullopt);
      std::optional<std::string> out;
      EXPECT_EQ(receiver->recv_for(1ms, out), mpsc::RecvStatus::Closed);
    }
  }
}

// The reply pattern of every engine request: the requester may stop waiting
// and drop its receiver just as the replying thread sends and lets go.
TEST(MpscChannel, ReplyRacesAGivingUpRequester) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = mpsc::channel<int>();
    std::thread replier([tx = std::move(tx)]() mutable {
      tx.send(1);
      tx = mpsc::Sender<int>();  // lets go here, racing the receiver's end
    });
    {
      mpsc::Receiver<int> receiver = std::move(rx);
      std::optional<int> out;
      if (round % 2 == 0) receiver.recv_for(0ms, out);
    }
    replier.join();
  }
}

// Messages keep their sending order across threads' turns, and a receive
// ends only once every sender is gone and the queue is drained.
TEST(MpscChannel, DrainsInOrderAfterTheLastSender) {
  auto [tx, rx] = mpsc::channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace audio_engine
