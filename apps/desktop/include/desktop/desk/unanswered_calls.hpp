#pragma once
// How many calls of one client the bus has not seen answered, counted on
// the connection's socket without sd-bus knowing. A call stands unanswered
// while it waits unread in the socket, and while its answer waits in the
// socket for the daemon to take it.
//
// The calls waiting are read ahead of sd-bus without being taken off the
// socket: sd-bus reads each message whole before it handles it, so while it
// handles one the socket begins at the next message's start. The answers
// waiting are known only as a number of bytes; they are put down to the
// clients answered since that number was last small.
#include <cstddef>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::bus {

// The calls of one kind: method calls to `path` on `interface`.
struct CallKind {
  std::string path;
  std::string interface;
};

// The senders of the calls of `kind` among the whole messages at the start
// of `bytes`, in order; reading stops at the first message cut short or not
// well formed.
std::vector<std::string> senders_of_calls(std::span<const std::byte> bytes, const CallKind& kind);

// Used on the thread that serves the connection, from a callback sd-bus
// runs for each call of the kind as it handles it, before it answers it.
class UnansweredCalls {
 public:
  // Counts up to `enough` are exact as far as the socket shows; a count of
  // `enough` means at least that many.
  UnansweredCalls(int socket, CallKind kind, std::size_t enough);

  // For each call of the kind, in the order sd-bus handles them: how many
  // calls of `sender` stand unanswered, this one among them.
  std::size_t take(std::string_view sender);

 private:
  void look();
  std::size_t calls_behind(std::string_view sender) const;

  int socket_;
  CallKind kind_;
  std::size_t enough_;
  // The calls seen waiting, in order, and how many of each sender.
  std::deque<std::string> ahead_;
  std::map<std::string, std::size_t, std::less<>> count_;
  // The calls answered since the answers waiting were last few, by sender.
  std::map<std::string, std::size_t, std::less<>> answered_;
  std::vector<std::byte> buffer_;
};

}  // namespace desktop::bus
