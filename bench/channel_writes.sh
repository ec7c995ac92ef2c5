#!/usr/bin/env bash
# Writing commands on the command channel, against MPD as the peer daemon:
#   * one client issuing get_state back to back on a kept-open connection,
#     alone, then beside WRITERS (default 20) clients issuing plays_record
#     (each one a commit of the play statistics that waits for its flush);
#   * LOAD_CLIENTS (default 50) plays_record clients at once, beside as many
#     MPD clients issuing "repeat 1" (a state change MPD keeps in memory and
#     writes to its state file later).
# Each run lasts SECONDS (default 10) in a fresh smoke folder of a Release kelo.
#
#   bench/channel_writes.sh BUILD_DIR
set -euo pipefail

build="$(cd "$1" && pwd)"
kelo="$build/apps/desktop/kelo"
load="$build/bench/ipc_load"
for tool in mpd python3 "$kelo" "$load"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

python3 - "$kelo" "$load" "${WRITERS:-20}" "${LOAD_CLIENTS:-50}" "${SECONDS_EACH:-10}" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import json, subprocess, sys, time

kelo, load = sys.argv[1], sys.argv[2]
writers, load_clients, seconds = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
bench = sys.argv[6]
play = json.dumps({"title": "Song", "artist": "Band"})

sys.path.insert(0, bench)
from channel_peers import figures, start_mpd, stop
from channel_peers import run as run_with
from channel_peers import start_kelo as start_kelo_at

def start_kelo():
    return start_kelo_at(kelo)

def run(args):
    return run_with(load, args)

def show(name, r):
    print(f"{name}: {r['rps']:.0f} requests/s, p50 {r['p50_us'] / 1000:.2f} ms, p99 {r['p99_us'] / 1000:.2f} ms, "
          f"max {r['max_us'] / 1000:.1f} ms, errors {r['errors']:.0f}")

proc, folder, port, token = start_kelo()
alone = run(["http", port, token, "get_state", "1", str(seconds)])
crowd = subprocess.Popen([load, "http", port, token, "plays_record", str(writers), str(seconds + 2), play],
                         stdout=subprocess.PIPE, text=True)
time.sleep(1)
beside = run(["http", port, token, "get_state", "1", str(seconds)])
writes = figures(crowd.communicate()[0])
stop(proc, folder)

proc, folder, port, token = start_kelo()
many = run(["http", port, token, "plays_record", str(load_clients), str(seconds), play])
stop(proc, folder)
mproc, mfolder, mport = start_mpd()
mpd = run(["mpd", mport, str(load_clients), str(seconds), "repeat 1"])
stop(mproc, mfolder)

show("get_state, one client alone", alone)
show(f"get_state, one client beside {writers} plays_record clients", beside)
show(f"  the {writers} plays_record clients", writes)
show(f"{load_clients} plays_record clients", many)
show(f"{load_clients} MPD clients, repeat 1", mpd)
PY
