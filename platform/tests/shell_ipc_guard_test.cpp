// Which connections the command server's guard closes, and which it never
// does, on a clock the test sets.
#include <gtest/gtest.h>

#include "shell_ipc_server.hpp"

namespace platform::shell::ipc {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1h;

enum class State { Headers, Answering, Stream, Cut };

Peer peer_in(State state, Clock::time_point since, std::uint64_t id = 1) {
  Peer peer;
  peer.id = id;
  if (state != State::Answering) peer.waiting_since = since;
  if (state == State::Stream) peer.stream = std::make_shared<Stream>();
  peer.cut = state == State::Cut;
  return peer;
}

TEST(IpcGuard, HeadersGetTheShortDeadlineOnceHalfTheSlotsAreTaken) {
  IpcLimits limits;  // 256 slots, 10 s, 2 s when crowded
  struct Case {
    const char* what;
    State state;
    std::size_t open;
    Clock::duration waited;
    bool closed;
  };
  const Case cases[] = {
      {"calm server, before the header deadline", State::Headers, 127, 9'999ms, false},
      {"calm server, at the header deadline", State::Headers, 127, 10s, true},
      {"half full, before the short deadline", State::Headers, 128, 1'999ms, false},
      {"half full, at the short deadline", State::Headers, 128, 2s, true},
      {"full, past the short deadline", State::Headers, 256, 3s, true},
      {"request being read or answered", State::Answering, 256, 1h, false},
      {"event stream", State::Stream, 256, 1h, false},
      {"already cut", State::Cut, 256, 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto peer = peer_in(c.state, t0);
    EXPECT_EQ(overdue(peer, t0 + c.waited, crowded(c.open, limits), limits), c.closed);
  }

  // Crowding never lengthens a deadline.
  IpcLimits short_headers;
  short_headers.header_deadline = 1s;
  EXPECT_TRUE(overdue(peer_in(State::Headers, t0), t0 + 1s, true, short_headers));
}

TEST(IpcGuard, BytesTheEventLoopHasNotReadPutTheCloseOffUntilItLooksAgain) {
  IpcLimits limits;
  auto peer = peer_in(State::Headers, t0);
  peer.look_again_at = t0 + 2'100ms;
  EXPECT_FALSE(overdue(peer, t0 + 2'050ms, true, limits));
  EXPECT_TRUE(overdue(peer, t0 + 2'100ms, true, limits));
  // It never shortens the deadline either.
  peer.look_again_at = t0 + 1s;
  EXPECT_FALSE(overdue(peer, t0 + 1'500ms, true, limits));
}

TEST(IpcGuard, AFullServerClosesTheConnectionThatHasWaitedLongestForItsHeaders) {
  std::vector<Peer> all = {
      peer_in(State::Stream, t0 - 1h, 1),        // a reader since long ago
      peer_in(State::Answering, t0 - 1h, 2),     // its command is running
      peer_in(State::Headers, t0 + 1s, 3),       // trickling its headers
      peer_in(State::Headers, t0 + 500ms, 4),    // its request waits unread
      peer_in(State::Headers, t0 + 2s, 5),       // idle after an answer
      peer_in(State::Cut, t0 - 1h, 6),           // already on its way out
      peer_in(State::Headers, t0 + 3s, 7),       // the newest: just accepted
  };
  Peers peers;
  for (auto& p : all) peers.emplace(p.id, &p);
  const auto unread = [](const Peer& p) { return p.id == 4; };
  const std::uint64_t newest = 7;

  std::vector<std::uint64_t> closed;
  while (auto* chosen = longest_waiting(peers, newest, unread)) {
    closed.push_back(chosen->id);
    chosen->cut = true;
    chosen->waiting_since.reset();
  }
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{3, 5}));
}

}  // namespace
}  // namespace platform::shell::ipc
