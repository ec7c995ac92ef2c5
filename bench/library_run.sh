#!/usr/bin/env bash
# play_library_run over 2 000 offline copies beside playlist_play of the same
# 2 000 tracks in one running kelo (bench/library_run.py): reply time and the
# time until 8 tracks are queued.
#
#   bench/library_run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
command -v ffmpeg >/dev/null || { echo "missing: ffmpeg" >&2; exit 1; }
/usr/bin/python3 "$root/bench/library_run.py" "$build/apps/desktop/kelo" "${2:-5}"
