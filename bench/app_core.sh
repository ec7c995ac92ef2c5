#!/usr/bin/env bash
# The program as a local command server, against MPD as the peer daemon:
#   * start-up: from the start of the process to the first answered command
#     (kelo: get_voice_diagnostics over its IPC; MPD: "status" on its socket),
#     each in a fresh folder; and the resident memory after one idle second;
#   * a whole client process: `kelo call get_state` beside `mpc status`
#     (interleaved, both over TCP on loopback), and curl sending the request
#     of `kelo call get_voice_diagnostics`;
#   * one client on one kept-open connection issuing get_state (and the
#     synchronous get_voice_diagnostics) back to back, beside MPD's "status";
#   * LOAD_CLIENTS (default 50) such clients at once for LOAD_SECONDS
#     (default 30) each, kelo's get_state beside MPD's "status".
# Medians over RUNS start-ups (default 15) and over many round trips.
#
#   bench/app_core.sh BUILD_DIR [RUNS]
set -euo pipefail

build="$(cd "$1" && pwd)"
runs="${2:-15}"
kelo="$build/apps/desktop/kelo"
load="$build/bench/ipc_load"
for tool in mpd mpc curl python3 "$kelo" "$load"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

python3 - "$kelo" "$runs" "$load" "${LOAD_CLIENTS:-50}" "${LOAD_SECONDS:-30}" <<'PY'
import http.client, json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

kelo, runs, load = sys.argv[1], int(sys.argv[2]), sys.argv[3]
load_clients, load_seconds = int(sys.argv[4]), float(sys.argv[5])
ms = lambda seconds: seconds * 1000.0

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)

def kelo_env(folder):
    env = dict(os.environ, TAVILUNE_SMOKE_DATA_DIR=folder, SDL_AUDIODRIVER="dummy",
               HOME=folder, XDG_DATA_HOME=folder, XDG_CACHE_HOME=folder)
    return env

def kelo_endpoint(folder, proc):
    path = os.path.join(folder, "ipc.json")
    while True:
        try:
            with open(path) as f:
                doc = json.load(f)
            return doc["port"], doc["token"]
        except (OSError, ValueError, KeyError):
            if proc.poll() is not None:
                sys.exit("kelo ended during start-up")
            time.sleep(0.0005)

def kelo_call(port, token, conn=None):
    conn = conn or http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/ipc/get_voice_diagnostics", body="{}",
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200:
        sys.exit(f"kelo answered {reply.status}: {body!r}")
    return conn

def kelo_start():
    folder = tempfile.mkdtemp(prefix="kelo-bench-")
    start = time.perf_counter()
    proc = subprocess.Popen([kelo], env=kelo_env(folder), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port, token = kelo_endpoint(folder, proc)
    kelo_call(port, token).close()
    return proc, folder, port, token, time.perf_counter() - start

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def mpd_start():
    folder = tempfile.mkdtemp(prefix="mpd-bench-")
    os.mkdir(os.path.join(folder, "music"))
    sock = os.path.join(folder, "mpd.sock")
    port = free_port()
    with open(os.path.join(folder, "mpd.conf"), "w") as f:
        f.write(f'music_directory "{folder}/music"\ndb_file "{folder}/mpd.db"\n'
                f'log_file "{folder}/mpd.log"\nbind_to_address "{sock}"\n'
                f'bind_to_address "127.0.0.1"\nport "{port}"\nmax_connections "200"\nauto_update "no"\n'
                'zeroconf_enabled "no"\naudio_output {\n type "null"\n name "null"\n}\n')
    start = time.perf_counter()
    proc = subprocess.Popen(["mpd", "--no-daemon", os.path.join(folder, "mpd.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)
            break
        except OSError:
            s.close()
            if proc.poll() is not None:
                sys.exit("mpd ended during start-up")
            time.sleep(0.0005)
    f = s.makefile("rw", newline="\n")
    f.readline()  # greeting
    mpd_status(f)
    mpd_start.port = port
    return proc, folder, s, f, time.perf_counter() - start

def mpd_status(f):
    f.write("status\n")
    f.flush()
    while True:
        line = f.readline()
        if line == "OK\n":
            return
        if not line or line.startswith("ACK"):
            sys.exit("mpd: " + line)

def timed(fn, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)

# Start-up and idle memory.
kelo_up, kelo_rss, mpd_up, mpd_rss = [], [], [], []
for _ in range(runs):
    proc, folder, port, token, up = kelo_start()
    time.sleep(1)
    kelo_up.append(up)
    kelo_rss.append(rss_kib(proc.pid))
    stop(proc)
    shutil.rmtree(folder)

    proc, folder, s, f, up = mpd_start()
    time.sleep(1)
    mpd_up.append(up)
    mpd_rss.append(rss_kib(proc.pid))
    s.close()
    stop(proc)
    shutil.rmtree(folder)

def run_load(args):
    out = subprocess.run([load] + args, capture_output=True, text=True).stdout.split()
    if not out or len(out) % 2:
        sys.exit("ipc_load gave no figures: " + " ".join(args))
    return dict(zip(out[0::2], (float(v) for v in out[1::2])))

# Round trips against one running kelo and one running MPD, side by side.
proc, folder, port, token, _ = kelo_start()
env = kelo_env(folder)
mproc, mfolder, ms_, mf, _ = mpd_start()
mpd_env = dict(os.environ, MPD_HOST="127.0.0.1", MPD_PORT=str(mpd_start.port))
cli_runs, mpc_runs = [], []
for _ in range(100):
    for cmd, e, out in (([kelo, "call", "get_state"], env, cli_runs), (["mpc", "status"], mpd_env, mpc_runs)):
        start = time.perf_counter()
        subprocess.run(cmd, env=e, check=True, stdout=subprocess.DEVNULL)
        out.append(time.perf_counter() - start)
cli, mpc = statistics.median(cli_runs), statistics.median(mpc_runs)
curl = timed(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null", "-X", "POST", "-d", "{}",
                                     "-H", "Authorization: Bearer " + token,
                                     f"http://127.0.0.1:{port}/ipc/get_voice_diagnostics"], check=True), 50)
one_state = run_load(["http", str(port), token, "get_state", "1", "3"])
one_sync = run_load(["http", str(port), token, "get_voice_diagnostics", "1", "3"])
one_mpd = run_load(["mpd", str(mpd_start.port), "1", "3"])
many_kelo = run_load(["http", str(port), token, "get_state", str(load_clients), str(load_seconds)])
many_mpd = run_load(["mpd", str(mpd_start.port), str(load_clients), str(load_seconds)])
ms_.close()
stop(mproc)
shutil.rmtree(mfolder)
stop(proc)
shutil.rmtree(folder)

med = statistics.median
print(f"start-up to first answer (median of {runs}): kelo {ms(med(kelo_up)):.1f} ms, "
      f"mpd {ms(med(mpd_up)):.1f} ms, kelo / mpd {med(kelo_up) / med(mpd_up):.2f}")
print(f"resident memory after 1 s idle (median): kelo {med(kelo_rss) / 1024:.1f} MiB, "
      f"mpd {med(mpd_rss) / 1024:.1f} MiB, kelo / mpd {med(kelo_rss) / med(mpd_rss):.2f}")
print(f"client process (median of 100, interleaved): kelo call get_state {ms(cli):.2f} ms, "
      f"mpc status {ms(mpc):.2f} ms, kelo / mpc {cli / mpc:.2f}; curl get_voice_diagnostics {ms(curl):.2f} ms")
print(f"kept-open round trip, one client for 3 s (p50 / p99): kelo get_state {one_state['p50_us']:.0f} / "
      f"{one_state['p99_us']:.0f} us, kelo get_voice_diagnostics {one_sync['p50_us']:.0f} / {one_sync['p99_us']:.0f} us, "
      f"mpd status {one_mpd['p50_us']:.0f} / {one_mpd['p99_us']:.0f} us")
for name, r in (("kelo get_state", many_kelo), ("mpd status", many_mpd)):
    print(f"{load_clients} clients for {load_seconds:.0f} s, {name}: {r['rps']:.0f} requests/s, "
          f"p50 {r['p50_us'] / 1000:.2f} ms, p99 {r['p99_us'] / 1000:.2f} ms, max {r['max_us'] / 1000:.1f} ms, "
          f"errors {r['errors']:.0f}")
PY
