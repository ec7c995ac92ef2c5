#!/usr/bin/env bash
# The radio's known tracks (collect_known_tracks, median of 15) over 2 000
# offline copies, 1 000 likes, 1 000 play statistics and 50 000 listens,
# beside the sqlite3 command reading the same rows of library.sqlite3 to
# /dev/null (median of 15 whole runs).
#
#   bench/known_tracks.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
probe="$build/bench/known_tracks"
for tool in sqlite3 python3 "$probe"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$probe" "$work" 1 >/dev/null  # fills the folder
read -r ours best < <("$probe" "$work" 15)
python3 - "$work/library.sqlite3" "$ours" "$best" <<'PY'
import statistics, subprocess, sys, time
db, ours, best = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
query = "SELECT collection, row_key, payload FROM library_rows ORDER BY collection, ordinal;"
runs = []
for _ in range(15):
    start = time.perf_counter()
    subprocess.run(["sqlite3", db, query], check=True, stdout=subprocess.DEVNULL)
    runs.append((time.perf_counter() - start) * 1000)
peer = statistics.median(runs)
print(f"collect_known_tracks: {ours:.1f} ms (best {best:.1f} ms)")
print(f"sqlite3 reading the rows: {peer:.1f} ms")
print(f"ratio (sqlite3 / ours): {peer / ours:.2f}")
PY
