#!/usr/bin/env python3
"""The files of cmake/single_threaded_tests.txt start no thread.

check_single_threaded.py ROOT PROBE FOLDER=BINARY...

Each listed file's tests run in their test binary (the one of the longest
FOLDER the file lies in) with PROBE preloaded; a file whose tests start a
thread, fail, run none or are missing is printed and the check exits 1.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1])
probe = sys.argv[2]
binaries = dict(arg.split("=", 1) for arg in sys.argv[3:])
listed = [line.strip() for line in (root / "cmake/single_threaded_tests.txt").read_text().splitlines()
          if line.strip() and not line.startswith("#")]
test_pattern = re.compile(r"\b(?:TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)")

faults = []
for name in listed:
    source = root / name
    folders = [f for f in binaries if name.startswith(f + "/")]
    if not source.is_file() or not folders:
        faults.append(f"{name}: no such test file")
        continue
    binary = binaries[max(folders, key=len)]
    tests = test_pattern.findall(source.read_text(encoding="utf-8"))
    # A parameterised test runs as Prefix/Suite.Name/N.
    wanted = ":".join(f"{s}.{t}:*/{s}.{t}/*" for s, t in tests)
    with tempfile.TemporaryDirectory() as folder:
        marker = os.path.join(folder, "thread")
        env = dict(os.environ, LD_PRELOAD=probe, CORVASH_THREAD_PROBE=marker)
        run = subprocess.run([binary, f"--gtest_filter={wanted}"], env=env, capture_output=True, text=True)
        ran = run.stdout.count("[ RUN      ]")
        if run.returncode != 0:
            faults.append(f"{name}: its tests failed (exit {run.returncode})")
        elif ran < len(tests) or not tests:
            faults.append(f"{name}: {ran} of its {len(tests)} tests ran")
        elif os.path.exists(marker):
            faults.append(f"{name}: its tests start a thread; take it off the list")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
