#!/usr/bin/env bash
# A three-hour 128 kbit/s MP3 as an HttpBuffered source over loopback, played
# and sought through the output path with SDL's dummy driver; prints resident
# memory at each step.
#
#   bench/buffered_memory.sh BUILD_DIR [HOURS]
set -euo pipefail
build="$(cd "$1" && pwd)"
export SDL_AUDIODRIVER=dummy
"$build/bench/buffered_memory" "${2:-3}"
