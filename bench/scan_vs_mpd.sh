#!/usr/bin/env bash
# The local library scan against MPD's database update, over one generated
# folder of tagged files (half MP3, half FLAC, 70 s each, in 20 sub-folders).
# Both run with a warm page cache and take the best of three runs. MPD's runs
# are its update into an empty database (made beforehand from the empty
# folder, so that no start-up work is timed) and two full rescans, which read
# every file again. Beside them, the whole import_music_folder command of a
# running kelo (a fresh smoke folder each run, no audio model): the client
# call, the scan, each file's vibe look-up and the merge into the catalog,
# up to the reply of the whole catalog.
#
#   bench/scan_vs_mpd.sh BUILD_DIR [FILES]     (FILES defaults to 1000)
set -euo pipefail

build="$(cd "$1" && pwd)"
count="${2:-1000}"
scan="$build/bench/scan_folder"
kelo="$build/apps/desktop/kelo"
for tool in ffmpeg mpd python3 "$scan" "$kelo"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
mpd_pid=""
stop_mpd() {
  if [ -n "$mpd_pid" ]; then kill "$mpd_pid" 2>/dev/null || true; wait "$mpd_pid" 2>/dev/null || true; fi
  mpd_pid=""
}
kelo_pid=""
stop_kelo() {
  if [ -n "$kelo_pid" ]; then kill "$kelo_pid" 2>/dev/null || true; wait "$kelo_pid" 2>/dev/null || true; fi
  kelo_pid=""
}
trap 'stop_mpd; stop_kelo; rm -rf "$work"' EXIT
music="$work/music"
mkdir -p "$music"

source "$(dirname "$0")/mpd_conf.bash"
write_mpd_conf "$work" "$music"

# mpd_client.py MODE: "settle" waits for the update MPD makes at start;
# "measure" prints the song count and the best of three timed updates in ms.
cat >"$work/mpd_client.py" <<'PY'
import socket, sys, time

path, mode = sys.argv[1], sys.argv[2]
for _ in range(1000):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        break
    except OSError:
        time.sleep(0.01)
else:
    sys.exit("mpd did not start")
f = s.makefile("rw", newline="\n")
f.readline()  # greeting

def command(line):
    f.write(line + "\n")
    f.flush()
    out = []
    while True:
        reply = f.readline().rstrip("\n")
        if reply == "OK":
            return out
        if reply.startswith("ACK"):
            sys.exit("mpd: " + reply)
        out.append(reply)

def updating():
    return any(l.startswith("updating_db: ") for l in command("status"))

def timed(cmd):
    start = time.perf_counter()
    command(cmd)
    while True:
        command("idle update")  # fires when an update starts and when it ends
        if not updating():
            return (time.perf_counter() - start) * 1000

while updating():
    time.sleep(0.02)
if mode == "measure":
    runs = [timed("update"), timed("rescan"), timed("rescan")]
    songs = [l for l in command("stats") if l.startswith("songs: ")][0].split(": ")[1]
    print(songs, min(runs))
PY

start_mpd() {
  mpd --no-daemon "$work/mpd.conf" 2>/dev/null &
  mpd_pid=$!
}

# MPD's database of the empty folder.
start_mpd
python3 "$work/mpd_client.py" "$work/mpd.sock" settle
stop_mpd

ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=70" -ac 1 -b:a 32k "$work/base.mp3"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=330:sample_rate=8000:duration=70" -ac 1 "$work/base.flac"

# One ffmpeg run writes many tagged copies: starting ffmpeg costs far more
# than copying a file.
echo "generating $count files..." >&2
for ((first = 1; first <= count; first += 100)); do
  for ext in mp3 flac; do
    args=()
    for ((i = first; i < first + 100 && i <= count; i++)); do
      want=mp3
      [ $((i % 2)) -eq 0 ] && want=flac
      [ "$want" = "$ext" ] || continue
      dir="$music/album$((i % 20))"
      mkdir -p "$dir"
      args+=(-map 0 -c copy -metadata "title=Song $i" -metadata "artist=Artist $((i % 50))"
        -metadata "album=Album $((i % 20))" -metadata "genre=Rock" "$dir/track$i.$ext")
    done
    if [ ${#args[@]} -gt 0 ]; then ffmpeg -loglevel error -nostdin -i "$work/base.$ext" "${args[@]}"; fi
  done
done

"$scan" "$music" >/dev/null  # warms the page cache for both
best_ours=""
for _ in 1 2 3; do
  read -r found ms < <("$scan" "$music" 2>/dev/null)
  best_ours=$(python3 -c "print(min(float('$ms'), float('${best_ours:-inf}')))")
done

start_mpd
read -r mpd_songs best_mpd < <(python3 "$work/mpd_client.py" "$work/mpd.sock" measure)
stop_mpd

best_import=""
for _ in 1 2 3; do
  smoke="$(mktemp -d "$work/kelo.XXXXXX")"
  TAVILUNE_SMOKE_DATA_DIR="$smoke" SDL_AUDIODRIVER=dummy "$kelo" >/dev/null 2>&1 &
  kelo_pid=$!
  for _ in $(seq 500); do [ -f "$smoke/ipc.json" ] && break; sleep 0.01; done
  read -r imported ms < <(TAVILUNE_SMOKE_DATA_DIR="$smoke" python3 - "$kelo" "$music" <<'PY'
import json, subprocess, sys, time
kelo, music = sys.argv[1], sys.argv[2]
start = time.perf_counter()
out = subprocess.run([kelo, "call", "import_music_folder", json.dumps({"folder": music})],
                     check=True, capture_output=True).stdout
took = (time.perf_counter() - start) * 1000
local = [t for t in json.loads(out) if t["genre"] == "Rock"]
print(len(local), took)
PY
)
  best_import=$(python3 -c "print(min(float('$ms'), float('${best_import:-inf}')))")
  stop_kelo
done

python3 - "$found" "$best_ours" "$mpd_songs" "$best_mpd" "$imported" "$best_import" <<'PY'
import sys
found, ours, songs, mpd = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
imported, whole = int(sys.argv[5]), float(sys.argv[6])
print(f"scan_library_dir:    {found} tracks in {ours:.1f} ms")
print(f"import_music_folder: {imported} tracks in {whole:.1f} ms (whole command)")
print(f"mpd update:          {songs} songs in {mpd:.1f} ms")
print(f"ratio (mpd / ours): {mpd / ours:.2f}")
print(f"ratio (mpd / import_music_folder): {mpd / whole:.2f}")
PY
