#!/usr/bin/env bash
# play_offline_list of 1 000 offline copies in a running kelo, from the call
# to the reply (the whole `kelo call`), beside MPD loading a 1 000-entry
# playlist of the same files and starting it (`mpc load` then `mpc play`,
# the queue cleared before each round, untimed). The copies are made the way
# a listener makes them: generated MP3s put in the audio cache, then one
# offline_save each. MPD is set up as bench/scan_vs_mpd.sh sets it up (null
# output, no auto update), its music folder the offline folder itself.
# Interleaved rounds, median of 9 each.
#
#   bench/offline_vs_mpd.sh BUILD_DIR [COPIES]     (COPIES defaults to 1000)
set -euo pipefail
build="$(cd "$1" && pwd)"
count="${2:-1000}"
kelo="$build/apps/desktop/kelo"
for tool in ffmpeg mpd mpc python3 "$kelo"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
mpd_pid=""
kelo_pid=""
stop() {
  if [ -n "$mpd_pid" ]; then kill "$mpd_pid" 2>/dev/null || true; wait "$mpd_pid" 2>/dev/null || true; fi
  if [ -n "$kelo_pid" ]; then kill "$kelo_pid" 2>/dev/null || true; wait "$kelo_pid" 2>/dev/null || true; fi
}
trap 'stop; rm -rf "$work"' EXIT
smoke="$work/kelo"
cache="$smoke/caches/audio-hq-v2"
mkdir -p "$cache"

ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=30" -ac 2 -b:a 128k "$work/base.mp3"
for ((i = 1; i <= count; i++)); do cp "$work/base.mp3" "$cache/$(printf 'yt-off%04d' "$i").mp3"; done

TAVILUNE_SMOKE_DATA_DIR="$smoke" SDL_AUDIODRIVER=dummy "$kelo" >/dev/null 2>"$work/kelo.log" &
kelo_pid=$!
for _ in $(seq 1000); do [ -f "$smoke/ipc.json" ] && break; sleep 0.01; done

echo "saving $count offline copies..." >&2
TAVILUNE_SMOKE_DATA_DIR="$smoke" python3 - "$kelo" "$count" <<'PY'
import json, subprocess, sys
kelo, count = sys.argv[1], int(sys.argv[2])
for i in range(1, count + 1):
    item = {"kind": "youtube", "id": f"off{i:04d}", "title": f"Song {i}", "artist": f"Artist {i % 50}",
            "duration_secs": 30}
    subprocess.run([kelo, "call", "offline_save", json.dumps({"item": item})], check=True, stdout=subprocess.DEVNULL)
PY

source "$(dirname "$0")/mpd_conf.bash"
write_mpd_conf "$work" "$smoke/offline"
for ((i = 1; i <= count; i++)); do printf 'yt-off%04d.mp3\n' "$i"; done >"$work/playlists/bench.m3u"
mpd --no-daemon "$work/mpd.conf" 2>/dev/null &
mpd_pid=$!
for _ in $(seq 1000); do [ -S "$work/mpd.sock" ] && break; sleep 0.01; done
mpc -q --host="$work/mpd.sock" update --wait

TAVILUNE_SMOKE_DATA_DIR="$smoke" python3 - "$kelo" "$count" "$work/mpd.sock" <<'PY'
import json, statistics, subprocess, sys, time
kelo, count, sock = sys.argv[1], int(sys.argv[2]), sys.argv[3]
keys = json.dumps({"keys": [f"yt-off{i:04d}" for i in range(1, count + 1)]})
mpc = ["mpc", "-q", f"--host={sock}"]

def run(argv):
    return subprocess.run(argv, check=True, capture_output=True).stdout

ours, theirs = [], []
for _ in range(9):
    start = time.perf_counter()
    reply = run([kelo, "call", "play_offline_list", keys]).decode()
    ours.append((time.perf_counter() - start) * 1000)
    assert '"bounded":true' in reply, reply
    run(mpc + ["clear"])
    start = time.perf_counter()
    run(mpc + ["load", "bench"])
    run(mpc + ["play"])
    theirs.append((time.perf_counter() - start) * 1000)
queue = json.loads(run([kelo, "call", "get_queue"]))["queue"]
status = run(["mpc", f"--host={sock}", "status"]).decode()
assert "[playing]" in status, status
assert f"/{count}" in status, status
o, t = statistics.median(ours), statistics.median(theirs)
print(f"play_offline_list of {count} copies: {o:.1f} ms (whole kelo call; {len(queue)} queued after the first)")
print(f"mpc load + mpc play of {count} entries: {t:.1f} ms")
print(f"ratio (mpd / ours): {t / o:.2f}")
PY
