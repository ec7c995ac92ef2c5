#!/usr/bin/env bash
# The gapless change between two queued MP3s on the real output path,
# counting the times the output's ring ran dry before, at and away from the
# join: on the machine as it is, then with stress-ng keeping twice as many
# busy threads as there are cores; FLAC under the same load beside it.
#
#   bench/gapless_load.sh BUILD_DIR [RUNS]
set -euo pipefail
build="$(cd "$1" && pwd)"
runs="${2:-3}"
command -v stress-ng >/dev/null || { echo "missing: stress-ng (scripts/setup installs it)" >&2; exit 1; }
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
probe="$build/bench/gapless_load"
# One run is a 20 s track, its join and 3 s of the next.
busy_for=$(( runs * 25 + 10 ))

echo "as it is (load $(cut -d' ' -f1 /proc/loadavg)):"
"$probe" mp3 "$runs"
for format in mp3 flac; do
  stress-ng --cpu "$(( 2 * $(nproc) ))" --timeout "${busy_for}s" --quiet &
  stress=$!
  sleep 3
  echo "beside stress-ng --cpu $(( 2 * $(nproc) )) (load $(cut -d' ' -f1 /proc/loadavg)):"
  "$probe" "$format" "$runs" || true
  kill "$stress" 2>/dev/null || true
  wait "$stress" 2>/dev/null || true
done
