#pragma once
// Byte sources the decoders read through. The decoding library never opens a
// file or an address itself: every byte comes through one of these. Files and
// memory are here; network readers implement the same interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace audio_engine {

enum class SeekFrom { Start, Current, End };

// The error of a read that gave up at the limit set by `limit_waits`.
inline constexpr std::string_view kWaitLimitReached = "seek timed out";

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Up to `out.size()` bytes; 0 only at the end. May block.
  virtual base::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // The new position from the start. Only called when `seekable()`.
  virtual base::Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from) = 0;
  // Total length, when known.
  virtual std::optional<std::uint64_t> size() const = 0;
  virtual bool seekable() const = 0;

  // Far positions are fetched with a request of their own (a network
  // reader): a decoder's seek then goes straight to the byte it estimates for
  // the target instead of reading its way there.
  virtual bool fetches_far_bytes() const { return false; }
  // Until cleared (none), a read that would wait past `deadline` for bytes
  // still on their way fails with kWaitLimitReached instead. Readers whose
  // bytes are all at hand never wait and ignore it.
  virtual void limit_waits(std::optional<std::chrono::steady_clock::time_point> deadline) { (void)deadline; }
};

// A file opened read-only. The error is the system's text.
class FileReader final : public ByteReader {
 public:
  static base::Result<std::unique_ptr<FileReader>> open(const std::filesystem::path& path);
  // The same for a regular file only ("not a regular file" otherwise). The
  // open never waits, so a FIFO cannot hold the caller, and no device or
  // socket is read.
  static base::Result<std::unique_ptr<FileReader>> open_regular(const std::filesystem::path& path);
  ~FileReader() override;

  base::Result<std::size_t> read(std::span<std::uint8_t> out) override;
  base::Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from) override;
  std::optional<std::uint64_t> size() const override;
  bool seekable() const override { return true; }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

// Bytes held in memory: owned by the reader, or shared with other readers of
// the same bytes (never copied).
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes);
  explicit MemoryReader(std::shared_ptr<const std::string> bytes);

  base::Result<std::size_t> read(std::span<std::uint8_t> out) override;
  base::Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from) override;
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }
  bool seekable() const override { return true; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace audio_engine
