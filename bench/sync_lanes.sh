#!/usr/bin/env bash
# Synchronous commands beside a slow one, several kelo builds in one run: each
# starts in a fresh smoke folder holding 400 import jobs of 100 tracks (made
# through import_from_text), then
#   * the first vk_list after a restart, and vk_list alone, one client, for
#     SECONDS (default 5);
#   * likes_list alone, one client, for SECONDS;
#   * likes_list, one client, beside POLLERS (default 5) clients polling
#     vk_list, for SECONDS.
# Interleaved rounds (ROUNDS, default 3), medians; the first build's ipc_load
# drives every run.
#
#   bench/sync_lanes.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail

builds=()
for dir in "$@"; do builds+=("$(cd "$dir" && pwd)"); done
[ ${#builds[@]} -gt 0 ] || { echo "usage: bench/sync_lanes.sh BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
load="${builds[0]}/bench/ipc_load"
for tool in python3 "$load"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
for build in "${builds[@]}"; do
  [ -x "$build/apps/desktop/kelo" ] || { echo "missing: $build/apps/desktop/kelo" >&2; exit 1; }
done

python3 - "$load" "${ROUNDS:-3}" "${POLLERS:-5}" "${SECONDS_EACH:-5}" "$(cd "$(dirname "$0")" && pwd)" \
  "${builds[@]}" <<'PY'
import json, os, signal, statistics, subprocess, sys, time, urllib.request

load, rounds, pollers, seconds, bench = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
builds = sys.argv[6:]
sys.path.insert(0, bench)
import channel_peers

JOBS, TRACKS = 400, 100

def call(port, token, command, body="{}"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/ipc/{command}", data=body.encode(),
                                     headers={"Authorization": f"Bearer {token}"})
    start = time.perf_counter()
    with urllib.request.urlopen(request, timeout=600) as reply:
        text = reply.read()
    return text, (time.perf_counter() - start) * 1000

def lists():
    out = []
    for j in range(JOBS):
        out.append(f"Список {j}\n---")
        out += [f"{i + 1}. Исполнитель {(j * 7 + i) % 40} - Песня {i} из списка {j}" for i in range(TRACKS)]
    return "\n".join(out) + "\n"

def start(build, folder=None):
    return channel_peers.start_kelo(os.path.join(build, "apps/desktop/kelo"), folder)

def run(args):
    return channel_peers.run(load, args)

results = {}
def note(name, value):
    results.setdefault(name, []).append(value)

text = json.dumps({"text": lists()})
for _ in range(rounds):
    for i, build in enumerate(builds):
        proc, folder, port, token = start(build)
        made, _ = call(port, token, "import_from_text", text)
        assert len(json.loads(made)) == JOBS, made[:200]
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        proc, folder, port, token = start(build, folder)
        listed, first_ms = call(port, token, "vk_list")
        assert len(json.loads(listed)) == JOBS
        note(f"kelo {i} first vk_list after a start (ms)", {"ms": first_ms})
        note(f"kelo {i} vk_list, one client", run(["http", port, token, "vk_list", "1", seconds]))
        note(f"kelo {i} likes_list, one client", run(["http", port, token, "likes_list", "1", seconds]))
        polling = subprocess.Popen([load, "http", port, token, "vk_list", pollers, str(float(seconds) + 1)],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        note(f"kelo {i} likes_list beside {pollers} vk_list pollers",
             run(["http", port, token, "likes_list", "1", seconds]))
        note(f"kelo {i} the {pollers} vk_list pollers", channel_peers.figures(polling.communicate()[0]))
        channel_peers.stop(proc, folder)

for i, build in enumerate(builds):
    print(f"kelo {i}: {build}")
for name, runs in results.items():
    med = lambda key: statistics.median(r[key] for r in runs)
    if "ms" in runs[0]:
        print(f"{name} (median of {len(runs)}): {med('ms'):.1f} ms")
        continue
    print(f"{name} (median of {len(runs)}): {med('rps'):.0f} requests/s, p50 {med('p50_us') / 1000:.2f} ms, "
          f"p99 {med('p99_us') / 1000:.2f} ms, max {med('max_us') / 1000:.1f} ms, errors {med('errors'):.0f}")
PY
