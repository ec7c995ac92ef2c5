#!/usr/bin/env bash
# The taste model over 10 000 listens of 2 000 keys, in one run: the six
# clusterings of one learn_taste_model beside the same six in NumPy
# (bench/taste_kmeans.py, OpenBLAS on one thread), both single-threaded and
# timed in processor time; the whole learn (wall and processor time); its
# peak resident memory in a fresh process beside the size of embeddings.bin;
# and a cache hit of load_taste_model beside the sqlite3 command running the
# same listens revision query on the same database.
#
#   bench/taste_vs_numpy.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$build/bench/bench_taste"
for tool in sqlite3 /usr/bin/python3 "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
/usr/bin/python3 -c "import numpy" || { echo "missing: python3-numpy" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" --fixtures="$work" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/ours.json" 2>/dev/null
read -r rss_before rss_peak embeddings_bytes examples < <("$bench" --fixtures="$work" --learn-once)
numpy="$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
  /usr/bin/python3 "$root/bench/taste_kmeans.py" "$work" 5)"

/usr/bin/python3 - "$work" "$numpy" "$rss_before" "$rss_peak" "$embeddings_bytes" "$examples" <<'PY'
import json, statistics, subprocess, sys, time
work, numpy = sys.argv[1], float(sys.argv[2])
rss_before, rss_peak, emb, examples = (int(v) for v in sys.argv[3:7])
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}
ours = {}
for b in json.load(open(f"{work}/ours.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = (b["real_time"] * scale[b["time_unit"]], b["cpu_time"] * scale[b["time_unit"]])
runs = []
for _ in range(9):
    start = time.perf_counter()
    subprocess.run(["sqlite3", f"{work}/data/library.sqlite3",
                    "SELECT revision FROM library_revisions WHERE collection='listens.jsonl'"],
                   check=True, stdout=subprocess.DEVNULL)
    runs.append((time.perf_counter() - start) * 1000)
sql = statistics.median(runs)
clusters = ours["BM_SixClusterings"][1]
learn_wall, learn_cpu = ours["BM_LearnTasteModel"]
hit = ours["BM_LoadTasteModelCacheHit"][0]
print(f"six clusterings: ours {clusters:.1f} ms, numpy {numpy:.1f} ms (processor), numpy / ours {numpy / clusters:.2f}")
print(f"learn_taste_model, {examples} examples: {learn_wall:.1f} ms wall, {learn_cpu:.1f} ms processor")
print(f"peak RSS {rss_peak / 1024:.1f} MiB (before the learn {rss_before / 1024:.1f} MiB), "
      f"embeddings.bin {emb / 1048576:.1f} MiB, peak / file {rss_peak * 1024 / emb:.1f}")
print(f"load_taste_model cache hit: {hit:.3f} ms, sqlite3 revision query {sql:.1f} ms, sqlite3 / ours {sql / hit:.1f}")
PY
