#!/usr/bin/env bash
# The radio's known tracks (collect_known_tracks, median of 15) over 2 000
# offline copies, 1 000 likes, 1 000 play statistics and 50 000 listens,
# beside the sqlite3 command reading the same rows of library.sqlite3 to
# /dev/null (median of 15 whole runs). Then 100 listens stored one by one
# through the engine's listen sink, alone and while explore passes collect
# the known tracks; with a second build's folder, its stores too, one build
# after the other on the same library.
#
#   bench/known_tracks.sh BUILD_DIR [OTHER_BUILD_DIR]
set -euo pipefail
build="$(cd "$1" && pwd)"
probe="$build/bench/known_tracks"
other="${2:+$(cd "$2" && pwd)/bench/known_tracks}"
for tool in sqlite3 python3 "$probe" ${other:+"$other"}; do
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
writes() {
  read -r a50 a99 amax b50 b99 bmax passes < <("$1" "$work" writes 100)
  echo "$2: a listen's store alone p50/p99/max $a50/$a99/$amax ms;" \
    "beside explore passes $b50/$b99/$bmax ms ($passes passes)"
}
writes "$probe" "listen writes, this build"
if [ -n "$other" ]; then writes "$other" "listen writes, other build"; fi
