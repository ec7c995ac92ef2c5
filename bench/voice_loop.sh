#!/usr/bin/env bash
# The voice loop beside its peers: bench_voice_loop (transcribe_wav of a
# 12 s utterance beside curl -F of the same eight fields; a spoken PAUSE's
# action time beside the engine request), then a whole `kelo call
# run_command` PAUSE of a running kelo playing an offline copy, median of
# ROUNDS calls (each after an untimed RESUME).
#
#   bench/voice_loop.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
rounds="${2:-30}"
kelo="$build/apps/desktop/kelo"
for tool in curl ffmpeg python3 "$kelo"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
"$build/bench/bench_voice_loop" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

python3 - "$kelo" "$rounds" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, tempfile, time

kelo, rounds = sys.argv[1], int(sys.argv[2])
folder = tempfile.mkdtemp(prefix="kelo-voice-bench-")
env = dict(os.environ, TAVILUNE_SMOKE_DATA_DIR=folder, SDL_AUDIODRIVER="dummy", HOME=folder)
cache = os.path.join(folder, "caches", "audio-hq-v2")
os.makedirs(cache)
subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=600",
                "-ac", "2", "-b:a", "128k", os.path.join(cache, "yt-bench.mp3")], check=True)
proc = subprocess.Popen([kelo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def call(command, args):
    subprocess.run([kelo, "call", command, json.dumps(args)], env=env, check=True, stdout=subprocess.DEVNULL)

try:
    while not os.path.exists(os.path.join(folder, "ipc.json")):
        time.sleep(0.01)
    call("offline_save", {"item": {"kind": "youtube", "id": "bench", "title": "Bench", "artist": "Band",
                                   "duration_secs": 600}})
    call("play_offline_list", {"keys": ["yt-bench"]})
    times = []
    for _ in range(rounds):
        call("run_command", {"command": {"action": "RESUME"}})
        start = time.perf_counter()
        call("run_command", {"command": {"action": "PAUSE"}})
        times.append((time.perf_counter() - start) * 1000.0)
    print(f"kelo call run_command PAUSE: median {statistics.median(times):.2f} ms over {rounds}")
finally:
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    shutil.rmtree(folder, ignore_errors=True)
PY
