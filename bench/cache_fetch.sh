#!/usr/bin/env bash
# A 50 MiB download into the audio cache beside curl -o of the same file.
#
#   bench/cache_fetch.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
"$build/bench/cache_fetch" "${2:-5}"
