#!/usr/bin/env bash
# A loopback live station (128 kbit/s MP3, paced at its real rate) played for
# ten minutes through the output path with SDL's dummy driver; prints memory
# and temporary-folder use each minute.
#
#   bench/live_soak.sh BUILD_DIR [SECONDS] [INTERVAL]
set -euo pipefail
build="$(cd "$1" && pwd)"
export SDL_AUDIODRIVER=dummy
"$build/bench/live_soak" "${2:-600}" "${3:-60}"
