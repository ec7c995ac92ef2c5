#!/usr/bin/env bash
# A 200 MiB component download with verification beside curl -o + sha256sum.
#
#   bench/component_download.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
"$build/bench/component_download" "${2:-5}"
