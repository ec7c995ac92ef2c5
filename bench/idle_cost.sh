#!/usr/bin/env bash
# What the program costs while nothing plays, against MPD as the peer daemon,
# side by side in one run: CPU time and wake-ups (context switches of every
# thread, voluntary or not) over a window, read from /proc, for
#   * idle: started on a fresh folder, nothing played yet;
#   * paused: a track played for a second, then paused;
#   * playing, for scale.
# kelo runs with SDL's dummy driver, MPD with a null output; both play the
# same generated 128 kbit/s MP3 (kelo imports MPD's music folder). CPU time is
# the run time of every thread from /proc/PID/task/*/schedstat (in ns), the
# median of 5 windows; the idle resident set (VmRSS, RssAnon, RssFile) is
# read after start-up.
#
#   bench/idle_cost.sh BUILD_DIR [WINDOW_SECONDS]
set -euo pipefail

build="$(cd "$1" && pwd)"
window="${2:-6}"
kelo="$build/apps/desktop/kelo"
for tool in mpd ffmpeg python3 "$kelo"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

python3 - "$kelo" "$window" "$(cd "$(dirname "$0")" && pwd)" <<'PY'
import http.client, json, os, shutil, socket, statistics, subprocess, sys, tempfile, time

kelo, window = sys.argv[1], float(sys.argv[2])
sys.path.insert(0, sys.argv[3])
from channel_peers import start_kelo, stop

def sample(pid):
    """Run time in ns and context switches of each thread still alive."""
    cpu, switches = {}, {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu[tid] = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches[tid] = sum(int(line.split()[1]) for line in f
                                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return cpu, switches

def measure(pid, windows=5):
    """CPU % and wake-ups a second, the median of `windows` windows; a thread
    that ends within a window is not counted in it."""
    cpus, wakes = [], []
    for _ in range(windows):
        cpu0, sw0 = sample(pid)
        start = time.monotonic()
        time.sleep(window)
        cpu1, sw1 = sample(pid)
        span = time.monotonic() - start
        cpus.append(100.0 * sum(n - cpu0.get(tid, 0) for tid, n in cpu1.items()) / 1e9 / span)
        wakes.append(sum(n - sw0.get(tid, 0) for tid, n in sw1.items()) / span)
    return statistics.median(cpus), statistics.median(wakes)

def memory(pid):
    """VmRSS, RssAnon and RssFile in MiB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return tuple(int(fields[k].split()[0]) / 1024 for k in ("VmRSS", "RssAnon", "RssFile"))

# ---- kelo

def kelo_call(port, token, command, args):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/ipc/" + command, body=json.dumps(args),
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    if reply.status != 200:
        sys.exit(f"kelo answered {reply.status} to {command} {args}: {body!r}")

def kelo_command(port, token, action, **fields):
    kelo_call(port, token, "run_command", {"command": dict(action=action, **fields)})

# ---- MPD

def make_music(folder):
    music = os.path.join(folder, "music")
    os.mkdir(music)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-ac", "2",
                    "-c:a", "libmp3lame", "-b:a", "128k", os.path.join(music, "tone.mp3")], check=True)
    return music

def mpd_run(folder, music):
    sock = os.path.join(folder, "mpd.sock")
    with open(os.path.join(folder, "mpd.conf"), "w") as f:
        f.write(f'music_directory "{music}"\ndb_file "{folder}/mpd.db"\nlog_file "{folder}/mpd.log"\n'
                f'bind_to_address "{sock}"\nauto_update "no"\nzeroconf_enabled "no"\n'
                'audio_output {\n type "null"\n name "null"\n}\n')
    proc = subprocess.Popen(["mpd", "--no-daemon", os.path.join(folder, "mpd.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(sock)
            break
        except OSError:
            s.close()
            if proc.poll() is not None:
                sys.exit("mpd ended during start-up")
            time.sleep(0.01)
    f = s.makefile("rw", newline="\n")
    f.readline()  # greeting
    return proc, s, f

def mpd_command(f, line):
    f.write(line + "\n")
    f.flush()
    reply = []
    while True:
        got = f.readline()
        if got == "OK\n":
            return reply
        if not got or got.startswith("ACK"):
            sys.exit(f"mpd: {line}: {got}")
        reply.append(got.strip())

def mpd_wait_for_update(f):
    while any(l.startswith("updating_db") for l in mpd_command(f, "status")):
        time.sleep(0.05)

results = {}
rss = {}
shared = tempfile.mkdtemp(prefix="idle-music-")
music = make_music(shared)

proc, folder, port, token = start_kelo(kelo)
time.sleep(3)  # start-up settles: the first session save, the device closing
rss["kelo"] = memory(proc.pid)
results[("kelo", "idle")] = measure(proc.pid)
kelo_call(port, token, "import_music_folder", {"folder": music})
kelo_command(port, token, "PLAY", query="tone")
time.sleep(1)
results[("kelo", "playing")] = measure(proc.pid)
kelo_command(port, token, "PAUSE")
time.sleep(3)  # the pause is saved and the device closes
results[("kelo", "paused")] = measure(proc.pid)
stop(proc, folder)

folder = tempfile.mkdtemp(prefix="mpd-idle-")
proc, s, f = mpd_run(folder, music)
mpd_command(f, "update")
mpd_wait_for_update(f)
time.sleep(3)
rss["mpd"] = memory(proc.pid)
results[("mpd", "idle")] = measure(proc.pid)
mpd_command(f, "add tone.mp3")
mpd_command(f, "play")
time.sleep(1)
results[("mpd", "playing")] = measure(proc.pid)
mpd_command(f, "pause 1")
time.sleep(3)
results[("mpd", "paused")] = measure(proc.pid)
s.close()
stop(proc, folder)
shutil.rmtree(shared)

print(f"median of 5 windows of {window:.0f} s: CPU % of one core, wake-ups a second (all threads)")
for state in ("idle", "paused", "playing"):
    k, m = results[("kelo", state)], results[("mpd", state)]
    print(f"{state:8s} kelo {k[0]:.2f} % {k[1]:.1f}/s   mpd {m[0]:.2f} % {m[1]:.1f}/s")
k, m = rss["kelo"], rss["mpd"]
print(f"idle RSS kelo {k[0]:.1f} MiB (anon {k[1]:.1f}, file {k[2]:.1f})   "
      f"mpd {m[0]:.1f} MiB (anon {m[1]:.1f}, file {m[2]:.1f})   kelo / mpd {k[0] / m[0]:.2f}")
PY
