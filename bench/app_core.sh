#!/usr/bin/env bash
# The program as a local command server, against MPD as the peer daemon:
#   * start-up: from the start of the process to the first answered command
#     (kelo: get_voice_diagnostics over its IPC; MPD: "status" on its socket),
#     each in a fresh folder; and the resident memory after one idle second;
#   * the round trip of a synchronous command: `kelo call get_voice_diagnostics`
#     (a whole client process; curl sending the same request beside it), and requests from one HTTP client object that
#     keeps its connection (the server closes each connection after one
#     request, so every request connects anew on loopback); MPD's "status" on
#     one kept-open connection beside it.
# Medians over RUNS start-ups (default 15) and over many round trips.
#
#   bench/app_core.sh BUILD_DIR [RUNS]
set -euo pipefail

build="$(cd "$1" && pwd)"
runs="${2:-15}"
kelo="$build/apps/desktop/kelo"
for tool in mpd curl python3 "$kelo"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

python3 - "$kelo" "$runs" <<'PY'
import http.client, json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

kelo, runs = sys.argv[1], int(sys.argv[2])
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

def mpd_start():
    folder = tempfile.mkdtemp(prefix="mpd-bench-")
    os.mkdir(os.path.join(folder, "music"))
    sock = os.path.join(folder, "mpd.sock")
    with open(os.path.join(folder, "mpd.conf"), "w") as f:
        f.write(f'music_directory "{folder}/music"\ndb_file "{folder}/mpd.db"\n'
                f'log_file "{folder}/mpd.log"\nbind_to_address "{sock}"\nauto_update "no"\n'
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

# Round trips against one running program each. curl sending the same
# request is the peer of the kelo client.
proc, folder, port, token, _ = kelo_start()
env = kelo_env(folder)
cli = timed(lambda: subprocess.run([kelo, "call", "get_voice_diagnostics"], env=env, check=True,
                                   stdout=subprocess.DEVNULL), 50)
curl = timed(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null", "-X", "POST", "-d", "{}",
                                     "-H", "Authorization: Bearer " + token,
                                     f"http://127.0.0.1:{port}/ipc/get_voice_diagnostics"], check=True), 50)
conn = kelo_call(port, token)
http_rt = timed(lambda: kelo_call(port, token, conn), 2000)
conn.close()
stop(proc)
shutil.rmtree(folder)

proc, folder, s, f, _ = mpd_start()
mpd_rt = timed(lambda: mpd_status(f), 2000)
s.close()
stop(proc)
shutil.rmtree(folder)

med = statistics.median
print(f"start-up to first answer (median of {runs}): kelo {ms(med(kelo_up)):.1f} ms, "
      f"mpd {ms(med(mpd_up)):.1f} ms, kelo / mpd {med(kelo_up) / med(mpd_up):.2f}")
print(f"resident memory after 1 s idle (median): kelo {med(kelo_rss) / 1024:.1f} MiB, "
      f"mpd {med(mpd_rss) / 1024:.1f} MiB, kelo / mpd {med(kelo_rss) / med(mpd_rss):.2f}")
print(f"client process round trip (median of 50): kelo call {ms(cli):.1f} ms, curl {ms(curl):.1f} ms, "
      f"kelo / curl {cli / curl:.2f}")
print(f"HTTP round trip, one client object (median of 2000): kelo {ms(http_rt) * 1000:.0f} us, "
      f"mpd status on one connection {ms(mpd_rt) * 1000:.0f} us, kelo / mpd {http_rt / mpd_rt:.2f}")
PY
