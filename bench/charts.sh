#!/usr/bin/env bash
# The LRC reader beside ffmpeg's, and get_country_chart of a running kelo
# beside curl of the same feed address and beside get_state.
#
#   bench/charts.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
for tool in ffmpeg curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
"$build/bench/charts" "$build/apps/desktop/kelo" "${2:-15}"
