#!/usr/bin/env bash
# A live MP3, AAC and Ogg station joined inside a frame (a 64 KiB burst, then
# 128 kbit/s) and a streamed MP3 from nginx, from the engine's play request
# to its reply and the first sound, beside ffprobe on the same stream with
# and without -f.
#
#   bench/live_start.sh BUILD_DIR [RUNS]
set -euo pipefail
build="$(cd "$1" && pwd)"
command -v ffprobe >/dev/null || { echo "missing: ffprobe" >&2; exit 1; }
"$build/bench/live_start" "${2:-5}"
