#!/usr/bin/env bash
# A SEEK to 70 s of a 90 s track that plays while it downloads, over nginx
# sending at 48 KiB/s with ranges: the time to the reply and to the first
# sound from the target, for a CBR and a VBR MP3 and a FLAC.
#
#   bench/stream_seek.sh BUILD_DIR [RUNS]
set -euo pipefail
build="$(cd "$1" && pwd)"
"$build/bench/stream_seek" "${2:-3}"
