#!/usr/bin/env bash
# The Spotify preview of a 20 000-song export beside python3 parsing the file.
#
#   bench/spotify_preview.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
"$build/bench/spotify_preview" "${2:-5}"
