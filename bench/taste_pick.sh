#!/usr/bin/env bash
# One taste pick (100 slots, 5 000 candidates, 2 000 training keys) in
# bench_taste_pick beside the same arithmetic in numpy
# (bench/taste_pick_numpy.py), with a fresh and with a judged population.
# Both sides single-threaded, timed in processor time.
#
#   bench/taste_pick.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
for kind in fresh judged; do
  ours="$("$build/bench/bench_taste_pick" --benchmark_filter="pick_${kind}_population" \
    --benchmark_format=json | /usr/bin/python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
print("%.3f" % (b["cpu_time"] * scale))')"
  numpy="$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
    /usr/bin/python3 "$root/bench/taste_pick_numpy.py" 5 "$kind")"
  ratio="$(/usr/bin/python3 -c "print(f'{$ours / $numpy:.2f}')")"
  echo "taste pick, $kind population: ours ${ours} ms, numpy ${numpy} ms, ours / numpy ${ratio}"
done
