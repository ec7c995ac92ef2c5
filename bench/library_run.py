#!/usr/bin/env python3
"""play_library_run over 2 000 offline copies beside playlist_play of a
playlist of the same 2 000 tracks (by key), in one running kelo of a fresh
smoke folder. Per round: the reply time of each command, and for the run the
time until its first refill has queued 8 tracks (for the playlist, until its
worker has queued 8). Medians of the rounds, wall time, each `kelo call` a
client process of its own on both sides.

    library_run.py KELO [ROUNDS]
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

COPIES = 2000


def call(env, kelo, command, args="{}"):
    out = subprocess.run([kelo, "call", command, args], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{command} failed: {out.stderr.strip()}")
    return out.stdout


def queued(env, kelo):
    return len(json.loads(call(env, kelo, "get_queue"))["queue"])


def timed(env, kelo, command, args):
    start = time.monotonic()
    call(env, kelo, command, args)
    replied = time.monotonic()
    while queued(env, kelo) < 8:
        if time.monotonic() - start > 120:
            raise SystemExit(f"{command}: the queue never reached 8")
        time.sleep(0.005)
    return (replied - start) * 1000, (time.monotonic() - start) * 1000


def main():
    kelo = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, TAVILUNE_SMOKE_DATA_DIR=data, SDL_AUDIODRIVER="dummy")
        offline = os.path.join(data, "offline")
        os.makedirs(offline)
        tone = os.path.join(data, "tone.mp3")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=120", "-ac", "1", tone], check=True)
        keys = [f"yt-bench{i:04d}" for i in range(COPIES)]
        for key in keys:
            os.link(tone, os.path.join(offline, key + ".mp3"))
        program = subprocess.Popen([kelo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(2000):
                if os.path.exists(os.path.join(data, "ipc.json")):
                    break
                time.sleep(0.01)
            db = sqlite3.connect(os.path.join(data, "library.sqlite3"))
            db.executemany("INSERT INTO library_rows VALUES('offline',?,?,?)",
                           [(k, i, json.dumps({"key": k, "title": f"Song {i}", "artist": f"Artist {i % 300}",
                                                "thumbnail": None, "duration_secs": 120}))
                            for i, k in enumerate(keys)])
            db.execute("INSERT INTO library_revisions VALUES('offline',1) "
                       "ON CONFLICT(collection) DO UPDATE SET revision=revision+1")
            db.commit()
            db.close()
            playlist = json.loads(call(env, kelo, "playlist_create", '{"name":"bench","kind":"playlist"}'))["id"]
            tracks = [{"key": k, "title": f"Song {i}", "artist": f"Artist {i % 300}", "thumbnail": None,
                       "duration_secs": 120} for i, k in enumerate(keys)]
            for at in range(0, COPIES, 200):  # one argument of a command line holds at most 128 KiB
                call(env, kelo, "playlist_add", json.dumps({"id": playlist, "tracks": tracks[at:at + 200]}))

            run_reply, run_full, list_reply, list_full = [], [], [], []
            for _ in range(rounds):
                r, full = timed(env, kelo, "play_library_run", '{"keys":[]}')
                run_reply.append(r)
                run_full.append(full)
                r, full = timed(env, kelo, "playlist_play", json.dumps({"id": playlist, "shuffle": False}))
                list_reply.append(r)
                list_full.append(full)
        finally:
            program.terminate()
            program.wait()
    m = statistics.median
    print(f"reply: play_library_run {m(run_reply):.0f} ms, playlist_play {m(list_reply):.0f} ms, "
          f"ratio {m(run_reply) / m(list_reply):.2f}")
    print(f"8 queued: play_library_run {m(run_full):.0f} ms, playlist_play {m(list_full):.0f} ms, "
          f"ratio {m(run_full) / m(list_full):.2f}")


if __name__ == "__main__":
    main()
