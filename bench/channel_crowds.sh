#!/usr/bin/env bash
# get_state beside crowds that try to hold the command channel's slots, several
# kelo builds in one run:
#   * alone;
#   * beside CROWD (default 300) connections that each send one byte of a
#     request's headers and then nothing;
#   * beside those and CROWD more kept open, idle, after a whole get_state
#     and its answer.
# Every crowd opens a connection again as soon as the server closes one. Each
# sample is a fresh connection carrying one POST /ipc/get_state, as a
# `kelo call` makes; a run lasts SECONDS_EACH (default 10) and takes at least
# 3 samples. Each kelo run starts in a fresh smoke folder; interleaved rounds
# (ROUNDS, default 3), medians.
#
#   bench/channel_crowds.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail

builds=()
for dir in "$@"; do builds+=("$(cd "$dir" && pwd)"); done
[ ${#builds[@]} -gt 0 ] || { echo "usage: bench/channel_crowds.sh BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
for build in "${builds[@]}"; do
  [ -x "$build/apps/desktop/kelo" ] || { echo "missing: $build/apps/desktop/kelo" >&2; exit 1; }
done

python3 - "${ROUNDS:-3}" "${CROWD:-300}" "${SECONDS_EACH:-10}" "$(cd "$(dirname "$0")" && pwd)" "${builds[@]}" <<'PY'
import os, resource, selectors, socket, statistics, sys, threading, time

rounds, crowd, seconds, bench = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
builds = sys.argv[5:]
sys.path.insert(0, bench)
import channel_peers

# Two crowds and the samples, with room to spare.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
need = 2 * crowd + 256
if soft < need:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, 4096)), hard))

class Crowd:
    """`count` connections that send `opening` and then nothing, each opened
    again as soon as the server closes it."""

    def __init__(self, port, count, opening):
        self.port, self.opening, self.stopping, self.reopened = int(port), opening, False, 0
        self.selector = selectors.DefaultSelector()
        for _ in range(count):
            self.open()
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(self.opening)
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ)

    def loop(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.02):
                s = key.fileobj
                try:
                    if s.recv(4096):
                        continue
                except OSError:
                    pass
                self.selector.unregister(s)
                s.close()
                self.open()
                self.reopened += 1

    def stop(self):
        self.stopping = True
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()

def get_state_request(port, token, keep_open=False):
    close = "" if keep_open else "Connection: close\r\n"
    return (f"POST /ipc/get_state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Length: 2\r\n{close}\r\n{{}}").encode()

def get_state(port, token):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", int(port)), timeout=120) as s:
        s.sendall(get_state_request(port, token))
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    ms = (time.perf_counter() - start) * 1000
    assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
    return ms

def samples(port, token):
    taken, until = [], time.monotonic() + seconds
    while time.monotonic() < until or len(taken) < 3:
        taken.append(get_state(port, token))
    taken.sort()
    pick = lambda q: taken[min(len(taken) - 1, int(q * len(taken)))]
    return {"n": len(taken), "p50": pick(0.5), "p99": pick(0.99), "max": taken[-1]}

results = {}
def note(name, value):
    results.setdefault(name, []).append(value)

TRICKLE = lambda port, token: b"P"
KEPT_OPEN = lambda port, token: get_state_request(port, token, keep_open=True)
runs = [("alone", []), (f"beside {crowd} trickling", [TRICKLE]),
        (f"beside {crowd} trickling and {crowd} kept open", [KEPT_OPEN, TRICKLE])]

for _ in range(rounds):
    for i, build in enumerate(builds):
        for name, openings in runs:
            proc, folder, port, token = channel_peers.start_kelo(os.path.join(build, "apps/desktop/kelo"))
            crowds = [Crowd(port, crowd, opening(port, token)) for opening in openings]
            time.sleep(0.5)
            figures = samples(port, token)
            figures["reopened"] = sum(c.reopened for c in crowds)
            for c in crowds:
                c.stop()
            note(f"kelo {i} get_state {name}", figures)
            channel_peers.stop(proc, folder)

for i, build in enumerate(builds):
    print(f"kelo {i}: {build}")
for name, runs in results.items():
    med = lambda key: statistics.median(r[key] for r in runs)
    print(f"{name} (median of {len(runs)}): p50 {med('p50'):.2f} ms, p99 {med('p99'):.2f} ms, "
          f"max {med('max'):.1f} ms, {med('n'):.0f} samples, {med('reopened'):.0f} crowd connections reopened")
PY
