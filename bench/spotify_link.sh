#!/usr/bin/env bash
# read_spotify_link of a 2 MB embed page beside curl -s of it.
#
#   bench/spotify_link.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
"$build/bench/spotify_link" "${2:-9}"
