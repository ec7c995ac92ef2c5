#include "desktop/desk/unanswered_calls.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace desktop::bus {
namespace {

// How much of the socket is looked at once; a call for a property is some
// 150 bytes.
constexpr std::size_t kLookAhead = 64 * 1024;
// Answers waiting below this many bytes (counted as the kernel counts
// them, some 1 KiB for a short message) are few: the daemon takes them as
// they come.
constexpr int kFewAnswers = 64 * 1024;
// The largest message D-Bus allows.
constexpr std::uint64_t kLargestMessage = 128 * 1024 * 1024;

constexpr std::uint8_t kMethodCall = 1;
constexpr std::uint8_t kPathField = 1;
constexpr std::uint8_t kInterfaceField = 2;
constexpr std::uint8_t kSenderField = 7;

std::size_t aligned(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

// One message's header as written on the wire: a fixed part of 16 bytes
// (byte order, type, flags, version, body length, serial, length of the
// fields), then an array of (code, variant) fields, padded to 8 bytes, then
// the body.
class Header {
 public:
  explicit Header(std::span<const std::byte> bytes) : bytes_(bytes) {}

  // The message's whole length, with its fields read; none when the bytes
  // do not hold it whole or it is not well formed.
  std::optional<std::size_t> read() {
    if (bytes_.size() < 16) return std::nullopt;
    const auto order = static_cast<char>(bytes_[0]);
    if (order != 'l' && order != 'B') return std::nullopt;
    big_ = order == 'B';
    type_ = byte(1);
    if (byte(3) != 1) return std::nullopt;  // the protocol's version
    const std::uint64_t body = u32(4);
    const std::uint64_t fields = u32(12);
    const std::uint64_t whole = aligned(16 + fields, 8) + body;
    if (whole > kLargestMessage || whole > bytes_.size()) return std::nullopt;
    std::size_t at = 16;
    const std::size_t end = 16 + fields;
    while (at < end) {
      at = aligned(at, 8);
      if (at + 4 > end) return std::nullopt;
      const auto code = byte(at);
      // The variant's signature: one type.
      if (byte(at + 1) != 1 || byte(at + 3) != 0) return std::nullopt;
      const auto type = static_cast<char>(byte(at + 2));
      at += 4;
      switch (type) {
        case 's':
        case 'o': {
          at = aligned(at, 4);
          if (at + 4 > end) return std::nullopt;
          const std::size_t length = u32(at);
          at += 4;
          if (length >= end - at || byte(at + length) != 0) return std::nullopt;
          const std::string_view text(reinterpret_cast<const char*>(bytes_.data() + at), length);
          if (code == kPathField) path_ = text;
          if (code == kInterfaceField) interface_ = text;
          if (code == kSenderField) sender_ = text;
          at += length + 1;
          break;
        }
        case 'g':
          if (at >= end) return std::nullopt;
          at += std::size_t{byte(at)} + 2;
          break;
        case 'u':
        case 'h':
          at = aligned(at, 4) + 4;
          break;
        case 'y':
          at += 1;
          break;
        default:
          return std::nullopt;
      }
      if (at > end) return std::nullopt;
    }
    return whole;
  }

  bool is_call_of(const CallKind& kind) const {
    return type_ == kMethodCall && path_ == kind.path && interface_ == kind.interface && !sender_.empty();
  }
  std::string_view sender() const { return sender_; }

 private:
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t b = byte(at + static_cast<std::size_t>(big_ ? i : 3 - i));
      value = value << 8 | b;
    }
    return value;
  }

  std::span<const std::byte> bytes_;
  bool big_ = false;
  std::uint8_t type_ = 0;
  std::string_view path_;
  std::string_view interface_;
  std::string_view sender_;
};

}  // namespace

std::vector<std::string> senders_of_calls(std::span<const std::byte> bytes, const CallKind& kind) {
  std::vector<std::string> senders;
  while (!bytes.empty()) {
    Header header(bytes);
    const auto whole = header.read();
    if (!whole) break;
    if (header.is_call_of(kind)) senders.emplace_back(header.sender());
    bytes = bytes.subspan(*whole);
  }
  return senders;
}

UnansweredCalls::UnansweredCalls(int socket, CallKind kind, std::size_t enough)
    : socket_(socket), kind_(std::move(kind)), enough_(enough) {}

std::size_t UnansweredCalls::take(std::string_view sender) {
  if (!ahead_.empty()) {
    if (ahead_.front() == sender) {
      if (auto it = count_.find(sender); it != count_.end() && --it->second == 0) count_.erase(it);
      ahead_.pop_front();
    } else {
      // Not the call looked at first: what was seen no longer stands.
      ahead_.clear();
      count_.clear();
    }
  }
  int unsent = 0;
  if (::ioctl(socket_, SIOCOUTQ, &unsent) != 0 || unsent < kFewAnswers) answered_.clear();
  auto& answered = answered_[std::string(sender)];
  auto behind = calls_behind(sender);
  // Looked at again only when more seen could change the answer: fewer
  // than enough counted, of too few known to wait.
  if (answered + behind + 1 < enough_ && ahead_.size() < 2 * enough_) {
    look();
    behind = calls_behind(sender);
  }
  // This call's answer, refused or not, is one more waiting.
  return answered++ + behind + 1;
}

std::size_t UnansweredCalls::calls_behind(std::string_view sender) const {
  const auto it = count_.find(sender);
  return it == count_.end() ? 0 : it->second;
}

void UnansweredCalls::look() {
  ahead_.clear();
  count_.clear();
  buffer_.resize(kLookAhead);
  const auto got = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return;
  for (auto& sender : senders_of_calls(std::span(buffer_).first(static_cast<std::size_t>(got)), kind_)) {
    ++count_[sender];
    ahead_.push_back(std::move(sender));
  }
}

}  // namespace desktop::bus
