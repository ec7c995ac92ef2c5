/*
 * Turns a backend error into one line of text by visiting the variant it holds, with one lambda
 * for each alternative.
 */
#include "audio_engine/errors.hpp"

#include <fmt/format.h>

namespace audio_engine {
namespace {

// Inherits the call operator of each lambda, so overload resolution picks the branch from the
// alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string format_backend_error(const BackendError& error) {
  // There is no catch-all branch: an alternative added to the variant without a lambda here does
  // not compile.
  return std::visit(
      Overload{
          [](const BackendError::NoOutputDevice& e) {
            return fmt::format("no audio output device available: {}", e.text);
          },
          [](const BackendError::OpenFailed& e) { return fmt::format("failed to open/decode {}: {}", e.path, e.error); },
          [](const BackendError::NoTrackLoaded&) { return std::string("no track is loaded"); },
          [](const BackendError::SeekUnsupported&) {
            return std::string("seek is not supported by this backend for the current source");
          },
          [](const BackendError::StreamOpenFailed& e) {
            return fmt::format("failed to open audio stream {}: {}", e.location, e.message);
          },
      },
      error.value);
}

}  // namespace audio_engine
