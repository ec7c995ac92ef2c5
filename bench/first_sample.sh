#!/usr/bin/env bash
# From play_search_results of a track whose audio is in the cache to the first
# sample the engine gives its output (bench/first_sample, median of 15),
# beside ffplay playing the same file: ffplay -nodisp -autoexit is timed
# whole with -t 0.1 and -t 1.1 (median of 7 each), and the line through the
# two is read at 0 s played: its start-up and exit around the sound.
#
# The same for start_radio of an artist whose search, mix and audio are at
# hand (bench/radio_start): bench/first_sample.sh BUILD_DIR radio_start; and
# for run_command PLAY of a local MP3 and a local FLAC (bench/local_play):
# bench/first_sample.sh BUILD_DIR local_play.
#
#   bench/first_sample.sh BUILD_DIR [first_sample|radio_start|local_play]
set -euo pipefail

build="$(cd "$1" && pwd)"
name="${2:-first_sample}"
probe="$build/bench/$name"
formats=(mp3)
case "$name" in
  radio_start) request=start_radio ;;
  local_play) request="run_command PLAY"; formats=(mp3 flac) ;;
  *) request=play_search_results ;;
esac
for tool in ffmpeg ffplay python3 "$probe"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for format in "${formats[@]}"; do
  track="$work/track.$format"
  codec=(-b:a 192k)
  [ "$format" = flac ] && codec=()
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=200" -ac 2 "${codec[@]}" \
    -metadata title=Bench -metadata artist=Band "$track"

  read -r ours best < <(SDL_AUDIODRIVER=dummy "$probe" "$track" 15 2>/dev/null)

  python3 - "$track" "$ours" "$best" "$request" <<'PY'
import os, statistics, subprocess, sys, time
track, ours, best, request = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
env = dict(os.environ, SDL_AUDIODRIVER="dummy")
def whole(seconds):
    runs = []
    for _ in range(7):
        start = time.perf_counter()
        subprocess.run(["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-t", str(seconds), track],
                       env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        runs.append((time.perf_counter() - start) * 1000)
    return statistics.median(runs)
short, long = whole(0.1), whole(1.1)
overhead = short - (long - short) * 0.1
print(f"{os.path.basename(track)}: {request} to first sample: {ours:.1f} ms (best {best:.1f} ms)")
print(f"ffplay start-up and exit: {overhead:.1f} ms (whole runs {short:.0f} ms at 0.1 s, {long:.0f} ms at 1.1 s)")
print(f"ratio (ffplay / ours): {overhead / ours:.2f}")
PY
done
