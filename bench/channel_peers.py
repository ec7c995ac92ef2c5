# The peers of the channel benchmarks (bench/channel_writes.sh,
# bench/channel_reads.sh) and of bench/idle_cost.sh: a Release kelo and MPD,
# each started in a fresh folder, and the figures of bench/ipc_load.
import json, os, shutil, signal, socket, subprocess, sys, tempfile, time


def start_kelo(kelo, folder=None):
    """Starts kelo in a fresh folder, or again in the folder of an earlier run."""
    if folder is None:
        folder = tempfile.mkdtemp(prefix="kelo-bench-")
    path = os.path.join(folder, "ipc.json")
    if os.path.exists(path):
        os.remove(path)
    env = dict(os.environ, TAVILUNE_SMOKE_DATA_DIR=folder, SDL_AUDIODRIVER="dummy",
               HOME=folder, XDG_DATA_HOME=folder, XDG_CACHE_HOME=folder)
    proc = subprocess.Popen([kelo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with open(path) as f:
                doc = json.load(f)
            return proc, folder, str(doc["port"]), doc["token"]
        except (OSError, ValueError, KeyError):
            if proc.poll() is not None:
                sys.exit("kelo ended during start-up")
            time.sleep(0.005)


def start_mpd():
    folder = tempfile.mkdtemp(prefix="mpd-bench-")
    os.mkdir(os.path.join(folder, "music"))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with open(os.path.join(folder, "mpd.conf"), "w") as f:
        f.write(f'music_directory "{folder}/music"\ndb_file "{folder}/mpd.db"\n'
                f'state_file "{folder}/state"\nlog_file "{folder}/mpd.log"\n'
                f'bind_to_address "127.0.0.1"\nport "{port}"\nmax_connections "200"\nauto_update "no"\n'
                'zeroconf_enabled "no"\naudio_output {\n type "null"\n name "null"\n}\n')
    proc = subprocess.Popen(["mpd", "--no-daemon", os.path.join(folder, "mpd.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return proc, folder, str(port)
        except OSError:
            if proc.poll() is not None:
                sys.exit("mpd ended during start-up")
            time.sleep(0.005)

def figures(out):
    words = out.split()
    if not words or len(words) % 2:
        sys.exit("ipc_load gave no figures")
    return dict(zip(words[0::2], (float(v) for v in words[1::2])))

def stop(proc, folder):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    shutil.rmtree(folder)


def run(load, args):
    return figures(subprocess.run([load] + args, capture_output=True, text=True).stdout)
