#pragma once
#include "../../base/tests/log_capture.hpp"

namespace audio_engine::testing {
using base::testing::LogCapture;
}  // namespace audio_engine::testing
