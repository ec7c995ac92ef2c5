#!/usr/bin/env bash
# The program's resident memory under heavy replies, several kelo builds in
# one run: each starts in a fresh smoke folder, then CLIENTS (default 10)
# clients each call spotify_import_preview CALLS times (default 4), one after
# the other, on a generated Spotify export of MIB MiB (default 8). VmRSS is
# sampled every 20 ms from the start of the calls until SETTLE seconds
# (default 10) after the last reply; printed: RSS before the calls, the peak
# (VmHWM), and RSS at the end of the settling time. Interleaved rounds
# (ROUNDS, default 3), medians.
#
#   bench/preview_memory.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail

builds=()
for dir in "$@"; do builds+=("$(cd "$dir" && pwd)"); done
[ ${#builds[@]} -gt 0 ] || { echo "usage: bench/preview_memory.sh BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
for build in "${builds[@]}"; do
  [ -x "$build/apps/desktop/kelo" ] || { echo "missing: $build/apps/desktop/kelo" >&2; exit 1; }
done

python3 - "${ROUNDS:-3}" "${CLIENTS:-10}" "${CALLS:-4}" "${MIB:-8}" "${SETTLE:-10}" \
  "$(cd "$(dirname "$0")" && pwd)" "${builds[@]}" <<'PY'
import json, os, statistics, sys, tempfile, threading, time, urllib.request

rounds, clients, calls, mib, settle = (int(v) for v in sys.argv[1:6])
bench, builds = sys.argv[6], sys.argv[7:]
sys.path.insert(0, bench)
import channel_peers

def call(port, token, command, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/ipc/{command}", data=body.encode(),
                                     headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(request, timeout=600) as reply:
        return reply.read()

def make_export(path):
    # Playlists of 1 000 songs until the file reaches its size.
    want, parts, size, song, p = mib * 1024 * 1024, [], 0, 0, 0
    while size < want:
        items = []
        for _ in range(1000):
            items.append(json.dumps({"track": {"trackName": f"Song number {song}",
                                               "artistName": f"Artist {song % 2000}",
                                               "trackUri": f"spotify:track:t{song}"}},
                                    separators=(",", ":")))
            song += 1
        part = json.dumps({"name": f"List {p}", "description": None, "uri": f"spotify:playlist:l{p}"},
                          separators=(",", ":"))
        part = part[:-1] + ',"items":[' + ",".join(items) + "]}"
        parts.append(part)
        size += len(part) + 1
        p += 1
    with open(path, "w") as f:
        f.write('{"tracks":[],"playlists":[' + ",".join(parts) + "]}")
    return song

def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1

results = {}
def note(name, value):
    results.setdefault(name, []).append(value)

export_dir = tempfile.mkdtemp(prefix="kelo-preview-")
export = os.path.join(export_dir, "Playlist1.json")
songs = make_export(export)
body = json.dumps({"path": export})
reply_size = None
for _ in range(rounds):
    for i, build in enumerate(builds):
        proc, folder, port, token = channel_peers.start_kelo(os.path.join(build, "apps/desktop/kelo"))
        time.sleep(1)
        before = status_kib(proc.pid, "VmRSS:")
        failures = []
        def client():
            global reply_size
            try:
                for _ in range(calls):
                    reply_size = len(call(port, token, "spotify_import_preview", body))
            except Exception as error:  # counted, not fatal: the figures say how many
                failures.append(error)
        threads = [threading.Thread(target=client) for _ in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        peak_rss = 0
        while any(t.is_alive() for t in threads):
            peak_rss = max(peak_rss, status_kib(proc.pid, "VmRSS:"))
            time.sleep(0.02)
        busy = time.monotonic() - start
        end = time.monotonic() + settle
        while time.monotonic() < end:
            peak_rss = max(peak_rss, status_kib(proc.pid, "VmRSS:"))
            time.sleep(0.02)
        note(f"kelo {i}", {"before": before, "peak": status_kib(proc.pid, "VmHWM:"), "sampled": peak_rss,
                           "settled": status_kib(proc.pid, "VmRSS:"), "seconds": busy,
                           "failed": len(failures)})
        channel_peers.stop(proc, folder)

os.remove(export)
os.rmdir(export_dir)
print(f"export: {mib} MiB, {songs} songs; reply: {reply_size} bytes; {clients} clients x {calls} calls; "
      f"settled = RSS {settle} s after the last reply")
for i, build in enumerate(builds):
    print(f"kelo {i}: {build}")
for name, runs in results.items():
    med = lambda key: statistics.median(r[key] for r in runs)
    each = lambda key: ", ".join(f"{r[key] / 1024:.0f}" for r in runs)
    print(f"{name} (median of {len(runs)}): RSS before {med('before') / 1024:.0f} MiB, "
          f"peak (VmHWM) {med('peak') / 1024:.0f} MiB ({each('peak')}), "
          f"sampled peak {med('sampled') / 1024:.0f} MiB, settled {med('settled') / 1024:.0f} MiB "
          f"({each('settled')}); calls took {med('seconds'):.1f} s, failed {med('failed'):.0f}")
PY
