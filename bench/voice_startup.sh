#!/usr/bin/env bash
# The voice start-up in local mode and the voice pack's status, on fakes:
#   * start-up: from the start of `kelo` (a normal run, not a smoke run) to
#     its `voice-diagnostics` event, with a speech and a language-model
#     server under the components root that answer as soon as they listen;
#     beside it the same two fakes started directly, each polled with curl
#     until it answers (speech first, as the start-up awaits it first);
#   * a whole `kelo call voice_pack_status` (its prerequisite programs run:
#     a fake nvidia-smi first on PATH and the real python3, then the voice
#     server's health on a closed port) beside `kelo call get_voice_status`,
#     interleaved, on one smoke run.
# The speech and language-model ports (8081, 8080) must be free. Medians over
# RUNS start-ups (default 11) and 100 calls each.
#
#   bench/voice_startup.sh BUILD_DIR [RUNS]
set -euo pipefail

build="$(cd "$1" && pwd)"
runs="${2:-11}"
kelo="$build/apps/desktop/kelo"
for tool in curl python3 "$kelo"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

python3 - "$kelo" "$runs" <<'PY'
import http.client, json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

kelo, runs = sys.argv[1], int(sys.argv[2])
ms = lambda seconds: seconds * 1000.0

FAKE = """#!/usr/bin/python3
import sys, os, http.server
open(sys.argv[0] + '.pid', 'a').write(str(os.getpid()) + '\\n')
port = int(sys.argv[sys.argv.index('--port') + 1])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
"""

def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0

for port in (8080, 8081):
    if port_taken(port):
        sys.exit(f"port {port} is in use")

def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)

def components(root):
    whisper = os.path.join(root, "third_party/whisper.cpp/build/bin/whisper-server")
    llama = os.path.join(root, "third_party/llama.cpp/build/bin/llama-server")
    write(whisper, FAKE, 0o755)
    write(llama, FAKE, 0o755)
    write(os.path.join(root, "models/whisper/ggml-small.bin"), "x")
    write(os.path.join(root, "models/llm/qwen2.5-1.5b-instruct-q4_k_m.gguf"), "x")
    return whisper, llama

def end_fakes(*programs):
    for program in programs:
        try:
            pids = open(program + ".pid").read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.remove(program + ".pid")
    for port in (8080, 8081):
        while port_taken(port):
            time.sleep(0.01)

def endpoint(data, proc):
    path = os.path.join(data, "ipc.json")
    while True:
        try:
            with open(path) as f:
                doc = json.load(f)
            return doc["port"], doc["token"]
        except (OSError, ValueError, KeyError):
            if proc.poll() is not None:
                sys.exit("kelo ended during start-up")
            time.sleep(0.0005)

def call(port, token, command):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/ipc/" + command, body="{}",
                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return body

def kelo_start_up():
    folder = tempfile.mkdtemp(prefix="kelo-voice-bench-")
    data = os.path.join(folder, "com.tavilune.desktop")
    whisper, llama = components(os.path.join(data, "components"))
    env = dict(os.environ, HOME=os.path.join(folder, "home"), XDG_DATA_HOME=folder, XDG_CACHE_HOME=folder,
               SDL_AUDIODRIVER="dummy")
    for name in ("TAVILUNE_SMOKE_DATA_DIR", "TAVILUNE_WHISPER_URL", "TAVILUNE_LLAMA_URL"):
        env.pop(name, None)
    start = time.perf_counter()
    proc = subprocess.Popen([kelo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port, token = endpoint(data, proc)
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/events", headers={"Authorization": "Bearer " + token})
    stream = conn.getresponse()
    # Subscribed before the start-up reported, or this run does not count.
    early = '"input_device":""' in call(port, token, "get_voice_diagnostics").decode()
    took = None
    while True:
        line = stream.readline()
        if not line:
            break
        if line.startswith(b"data:") and b'"event":"voice-diagnostics"' in line:
            took = time.perf_counter() - start
            if b'"ai_ready":true' not in line:
                sys.exit("the start-up did not find the fakes ready: " + line.decode())
            break
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    conn.close()
    end_fakes(whisper, llama)
    shutil.rmtree(folder, ignore_errors=True)
    return took if early else None

def answered(url):
    return subprocess.run(["curl", "-sf", "-o", "/dev/null", url]).returncode == 0

def fakes_by_hand():
    folder = tempfile.mkdtemp(prefix="fakes-bench-")
    whisper, llama = components(folder)
    start = time.perf_counter()
    procs = [subprocess.Popen([whisper, "--port", "8081"]), subprocess.Popen([llama, "--port", "8080"])]
    while not answered("http://127.0.0.1:8081/"):
        pass
    while not answered("http://127.0.0.1:8080/health"):
        pass
    took = time.perf_counter() - start
    for p in procs:
        p.kill()
        p.wait()
    end_fakes(whisper, llama)
    shutil.rmtree(folder, ignore_errors=True)
    return took

kelo_times, fake_times, missed = [], [], 0
for _ in range(runs):
    t = kelo_start_up()
    if t is None:
        missed += 1
    else:
        kelo_times.append(t)
    fake_times.append(fakes_by_hand())
if not kelo_times:
    sys.exit("every run reported before the event stream was open")
k, f = statistics.median(kelo_times), statistics.median(fake_times)
print(f"start-up to voice-diagnostics: kelo {ms(k):.0f} ms (median of {len(kelo_times)}, {missed} missed), "
      f"fakes with curl {ms(f):.0f} ms, ratio {k / f:.2f}")

# voice_pack_status beside get_voice_status, whole client processes.
folder = tempfile.mkdtemp(prefix="kelo-pack-bench-")
write(os.path.join(folder, "bin/nvidia-smi"), "#!/bin/sh\nexit 0\n", 0o755)
env = dict(os.environ, TAVILUNE_SMOKE_DATA_DIR=folder, SDL_AUDIODRIVER="dummy", HOME=folder,
           XDG_DATA_HOME=folder, XDG_CACHE_HOME=folder,
           PATH=os.path.join(folder, "bin") + ":" + os.environ.get("PATH", ""))
proc = subprocess.Popen([kelo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
endpoint(folder, proc)
def client(command):
    start = time.perf_counter()
    out = subprocess.run([kelo, "call", command], env=env, capture_output=True)
    if out.returncode != 0:
        sys.exit(f"kelo call {command} failed: {out.stderr!r}")
    return time.perf_counter() - start, out.stdout.decode().strip()
pack, status = [], []
for _ in range(100):
    t, reply = client("voice_pack_status")
    pack.append(t)
    t, _ = client("get_voice_status")
    status.append(t)
proc.send_signal(signal.SIGTERM)
proc.wait(timeout=30)
shutil.rmtree(folder, ignore_errors=True)
p, s = statistics.median(pack), statistics.median(status)
print(f"kelo call voice_pack_status {ms(p):.2f} ms, kelo call get_voice_status {ms(s):.2f} ms, ratio {p / s:.2f}")
print(f"voice_pack_status answered {reply}")
PY
