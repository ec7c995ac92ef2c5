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

python3 - "$kelo" "$load" "${WRITERS:-20}" "${LOAD_CLIENTS:-50}" "${SECONDS_EACH:-10}" <<'PY'
import json, os, shutil, signal, socket, subprocess, sys, tempfile, time

kelo, load = sys.argv[1], sys.argv[2]
writers, load_clients, seconds = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
play = json.dumps({"title": "Song", "artist": "Band"})

def start_kelo():
    folder = tempfile.mkdtemp(prefix="kelo-bench-")
    env = dict(os.environ, TAVILUNE_SMOKE_DATA_DIR=folder, SDL_AUDIODRIVER="dummy",
               HOME=folder, XDG_DATA_HOME=folder, XDG_CACHE_HOME=folder)
    proc = subprocess.Popen([kelo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(folder, "ipc.json")
    while True:
        try:
            with open(path) as f:
                doc = json.load(f)
            return proc, folder, str(doc["port"]), doc["token"]
        except (OSError, ValueError, KeyError):
            if proc.poll() is not None:
                sys.exit("kelo ended during start-up")
            time.sleep(0.005)

def start_mpd():
    folder = tempfile.mkdtemp(prefix="mpd-bench-")
    os.mkdir(os.path.join(folder, "music"))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with open(os.path.join(folder, "mpd.conf"), "w") as f:
        f.write(f'music_directory "{folder}/music"\ndb_file "{folder}/mpd.db"\n'
                f'state_file "{folder}/state"\nlog_file "{folder}/mpd.log"\n'
                f'bind_to_address "127.0.0.1"\nport "{port}"\nmax_connections "200"\nauto_update "no"\n'
                'zeroconf_enabled "no"\naudio_output {\n type "null"\n name "null"\n}\n')
    proc = subprocess.Popen(["mpd", "--no-daemon", os.path.join(folder, "mpd.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return proc, folder, str(port)
        except OSError:
            if proc.poll() is not None:
                sys.exit("mpd ended during start-up")
            time.sleep(0.005)

def figures(out):
    words = out.split()
    if not words or len(words) % 2:
        sys.exit("ipc_load gave no figures")
    return dict(zip(words[0::2], (float(v) for v in words[1::2])))

def run(args):
    return figures(subprocess.run([load] + args, capture_output=True, text=True).stdout)

def stop(proc, folder):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    shutil.rmtree(folder)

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
