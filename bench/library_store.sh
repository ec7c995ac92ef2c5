#!/usr/bin/env bash
# like_toggle and playlist_add with 10 000 likes or playlist tracks stored
# (bench_library, medians of repetitions), beside the sqlite3 shell running
# one transaction of one row in a database of the same settings (WAL,
# synchronous=FULL, so its commit waits for fsync), timed by the shell's own
# timer so that no process start is counted: the median of 21 lines of 50
# such transactions, divided by 50, since the timer counts whole milliseconds
# and a fast disk commits in less. With a second bench_library (another
# build's), both run in the same run, one after the other.
#
#   bench/library_store.sh BUILD_DIR [OTHER_BENCH_LIBRARY]
set -euo pipefail
build="$(cd "$1" && pwd)"
ours="$build/bench/bench_library"
other="${2:-}"
for tool in sqlite3 python3 "$ours" ${other:+"$other"}; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The peer: 10 000 rows like stored likes, then 21 one-row transactions.
python3 - "$work/peer.sqlite3" <<'PY' | sqlite3 >"$work/peer.out"
import sys
db = sys.argv[1]
print(f".open {db}")
print("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")
print("CREATE TABLE rows(collection TEXT NOT NULL, row_key TEXT NOT NULL, ordinal INTEGER NOT NULL,"
      " payload TEXT NOT NULL CHECK(json_valid(payload)), PRIMARY KEY(collection,row_key));")
print("BEGIN;")
for i in range(10000):
    print(f"INSERT INTO rows VALUES('likes.json','{i}',{i},'{{\"artist\":\"Band\",\"at\":1700000000,"
          f"\"key\":\"band|song{i}\",\"source_key\":\"yt-{i}\",\"thumbnail\":\"https://img.example/{i}\","
          f"\"title\":\"Song {i}\"}}');")
print("COMMIT;")
print(".timer on")
for line in range(21):
    print(" ".join(f"BEGIN; INSERT INTO rows VALUES('likes.json','x{line}-{i}',{10000 + 50 * line + i},'{{}}'); COMMIT;"
                   for i in range(50)))
PY

run_ours() {
  "$1" --benchmark_filter='BM_(LikeToggle|PlaylistAdd)/10000$' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null
}
run_ours "$ours" >"$work/ours.json"
if [ -n "$other" ]; then run_ours "$other" >"$work/other.json"; else echo '{"benchmarks":[]}' >"$work/other.json"; fi

python3 - "$work/peer.out" "$work/ours.json" "$work/other.json" <<'PY'
import json, statistics, sys
# One "Run Time: real S ..." line for each input line of 50 transactions.
times = [float(l.split()[3]) * 1000 / 50 for l in open(sys.argv[1]) if l.startswith("Run Time:")]
peer = statistics.median(times)
def medians(path):
    rows = json.load(open(path))["benchmarks"]
    return {r["run_name"].split("/")[0]: r["real_time"] for r in rows if r.get("aggregate_name") == "median"}
ours, other = medians(sys.argv[2]), medians(sys.argv[3])
# Even 50 commits can take less than the timer's millisecond (a disk that
# ignores fsync): then there is no ratio to give.
ratio = lambda t: f"{t / peer:.2f}x sqlite3" if peer > 0 else "sqlite3 below its timer"
print(f"sqlite3, one row in one transaction: {peer:.3f} ms" if peer > 0 else
      "sqlite3, one row in one transaction: under 0.02 ms (50 took less than the timer's 1 ms)")
for name, label in (("BM_LikeToggle", "like_toggle"), ("BM_PlaylistAdd", "playlist_add")):
    line = f"{label}, 10 000 stored: {ours[name]:.2f} ms ({ratio(ours[name])})"
    if name in other:
        line += f"; other build {other[name]:.2f} ms ({ratio(other[name])})"
    print(line)
PY
