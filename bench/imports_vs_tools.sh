#!/usr/bin/env bash
# Import jobs beside the command-line tools over the same files, in one run:
# parse_track_list of a 100 000-line export beside awk splitting it at " - ",
# vk_list of 500 stored jobs of 200 tracks beside sqlite3 summing the same
# payloads with json_extract, and vk_export of 1 000 ready tracks (100 MiB)
# beside cp -r of the same files (both into an empty folder, warm page
# cache). Ours are medians of 5 repetitions of bench_imports; the tools'
# medians of 5 whole runs, their process start included. Then vk_play of a
# 2 000-track job to PLAYING beside playlist_play of the playlist saved from it.
#
#   bench/imports_vs_tools.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
bench="$build/bench/bench_imports"
for tool in awk sqlite3 cp python3 "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

SDL_AUDIODRIVER=dummy "$bench" --fixtures="$work" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/ours.json" 2>/dev/null

python3 - "$work" <<'PY'
import json, shutil, statistics, subprocess, sys, time
work = sys.argv[1]
ours = {b["run_name"].split("/")[0]: b["real_time"] * {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        for b in json.load(open(f"{work}/ours.json"))["benchmarks"] if b.get("aggregate_name") == "median"}

def median_ms(argv, before=None, **kw):
    runs = []
    for _ in range(5):
        if before: before()
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
        runs.append((time.perf_counter() - start) * 1000)
    return statistics.median(runs)

awk = median_ms(["awk", "-F", " - ", '{ print $1 "\t" $2 }', f"{work}/export.txt"])
summary = """
SELECT json_extract(payload,'$.id'), json_extract(payload,'$.name'), json_array_length(payload,'$.tracks'),
  (SELECT count(*) FROM json_each(payload,'$.tracks') WHERE json_extract(value,'$.status')='ready'),
  (SELECT count(*) FROM json_each(payload,'$.tracks') WHERE json_extract(value,'$.status')='failed'),
  (SELECT count(DISTINCT json_extract(value,'$.folder')) FROM json_each(payload,'$.tracks')),
  json_extract(payload,'$.created_at')
FROM library_rows WHERE collection='imports' ORDER BY json_extract(payload,'$.created_at') DESC, ordinal;"""
sql = median_ms(["sqlite3", f"{work}/jobs/library.sqlite3", summary])
dest = f"{work}/cp-dest"
cp = median_ms(["cp", "-r", f"{work}/export/caches/audio-hq-v2", dest],
               before=lambda: shutil.rmtree(dest, ignore_errors=True))

def row(what, mine, peer_name, peer):
    print(f"{what}: ours {mine:.1f} ms, {peer_name} {peer:.1f} ms, {peer_name} / ours {peer / mine:.2f}")
row("parse_track_list, 100 000 lines", ours["BM_ParseTrackList"], "awk -F' - '", awk)
row("vk_list, 500 jobs of 200 tracks", ours["BM_VkList"], "sqlite3 json_extract", sql)
row("vk_export, 1 000 files (100 MiB)", ours["BM_VkExport"], "cp -r", cp)
play, playlist = ours["BM_VkPlayToPlaying"], ours["BM_PlaylistPlayToPlaying"]
print(f"to PLAYING, 2 000 tracks: vk_play {play:.1f} ms, playlist_play {playlist:.1f} ms, "
      f"playlist_play / vk_play {playlist / play:.2f}")
print(f"  of vk_play, the job read and the stored files looked up: {ours['BM_SelectImportPlayback']:.1f} ms")
PY
