#!/usr/bin/env bash
# The command channel's reads and writes, several kelo builds beside MPD in
# one run, in interleaved rounds (medians over ROUNDS, default 3):
#   * one client on one kept-open connection issuing get_state back to back
#     for 3 s, beside MPD's "status";
#   * LOAD_CLIENTS (default 50) clients for LOAD_SECONDS (default 30) each:
#     get_state beside MPD's "status", plays_record beside MPD's "repeat 1".
# Each kelo run starts in a fresh smoke folder; the first build's ipc_load
# drives every run.
#
#   bench/channel_reads.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail

builds=()
for dir in "$@"; do builds+=("$(cd "$dir" && pwd)"); done
[ ${#builds[@]} -gt 0 ] || { echo "usage: bench/channel_reads.sh BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
load="${builds[0]}/bench/ipc_load"
for tool in mpd python3 "$load"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
for build in "${builds[@]}"; do
  [ -x "$build/apps/desktop/kelo" ] || { echo "missing: $build/apps/desktop/kelo" >&2; exit 1; }
done

python3 - "$load" "${ROUNDS:-3}" "${LOAD_CLIENTS:-50}" "${LOAD_SECONDS:-30}" "$(cd "$(dirname "$0")" && pwd)" \
  "${builds[@]}" <<'PY'
import json, os, statistics, sys

load, rounds, clients, seconds, bench = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
builds = sys.argv[6:]
play = json.dumps({"title": "Song", "artist": "Band"})
sys.path.insert(0, bench)
import channel_peers
from channel_peers import start_mpd, stop

def run(args):
    return channel_peers.run(load, args)

def start_kelo(build):
    proc, folder, port, token = channel_peers.start_kelo(os.path.join(build, "apps/desktop/kelo"))
    # The engine's start (its output, the session) is over before timing.
    run(["http", port, token, "get_state", "1", "0.5"])
    return proc, folder, port, token

results = {}
def note(name, r):
    results.setdefault(name, []).append(r)

for _ in range(rounds):
    for i, build in enumerate(builds):
        proc, folder, port, token = start_kelo(build)
        note(f"kelo {i} get_state, one client", run(["http", port, token, "get_state", "1", "3"]))
        note(f"kelo {i} get_state, {clients} clients", run(["http", port, token, "get_state", clients, seconds]))
        stop(proc, folder)
        proc, folder, port, token = start_kelo(build)
        note(f"kelo {i} plays_record, {clients} clients",
             run(["http", port, token, "plays_record", clients, seconds, play]))
        stop(proc, folder)
    proc, folder, port = start_mpd()
    note("mpd status, one client", run(["mpd", port, "1", "3"]))
    note(f"mpd status, {clients} clients", run(["mpd", port, clients, seconds]))
    note(f"mpd repeat 1, {clients} clients", run(["mpd", port, clients, seconds, "repeat 1"]))
    stop(proc, folder)

for i, build in enumerate(builds):
    print(f"kelo {i}: {build}")
for name, runs in results.items():
    med = lambda key: statistics.median(r[key] for r in runs)
    print(f"{name} (median of {len(runs)}): {med('rps'):.0f} requests/s, p50 {med('p50_us'):.0f} us, "
          f"p99 {med('p99_us'):.0f} us, max {med('max_us') / 1000:.1f} ms, errors {med('errors'):.0f}")
PY
