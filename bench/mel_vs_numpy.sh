#!/usr/bin/env bash
# The log-mel front end of a 10 s window against the same computation in
# numpy (clap-embed/tools/mel_reference.py: rfft, the filter bank as a matrix
# product), each the mean of repeated runs in one process, and their ratio.
# Both sides are single-threaded and timed in processor time, which a shared
# machine disturbs less than wall time.
#
#   bench/mel_vs_numpy.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=20

ours="$("$build/bench/bench_embeddings" --benchmark_filter=BM_compute_log_mel_10s \
  --benchmark_repetitions=1 --benchmark_format=json | /usr/bin/python3 -c '
import json, sys
b = [x for x in json.load(sys.stdin)["benchmarks"] if x["name"] == "BM_compute_log_mel_10s"][0]
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
print("%.3f" % (b["cpu_time"] * scale))')"
# OpenBLAS tuned by hand for older processors slows the matrix product.
numpy="$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
  /usr/bin/python3 "$root/clap-embed/tools/mel_reference.py" bench "$runs")"
ratio="$(/usr/bin/python3 -c "print(f'{$numpy / $ours:.2f}')")"
echo "log-mel of 10 s: ours ${ours} ms, numpy ${numpy} ms, numpy / ours ${ratio}"
