#!/usr/bin/env bash
# The user's build (scripts/build release) compiles no test seam in, even in
# a folder whose cache an earlier configuration left with the benchmarks'
# switch on. The benchmarks' own configuration must show one, or this check
# would look for the wrong thing.
set -euo pipefail
root="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
seams() {
  grep -oE -- '-DCORVASH_[A-Z_]*TEST_SEAMS|-DCORVASH_WORKSPACE_ROOT' "$tmp/build/compile_commands.json" | sort -u || true
}
CORVASH_BUILD_DIR="$tmp/build" "$root/scripts/build" bench --configure-only >/dev/null
if [ -z "$(seams)" ]; then
  echo "no test seam found in the benchmarks' build" >&2
  exit 1
fi
CORVASH_BUILD_DIR="$tmp/build" "$root/scripts/build" release --configure-only >/dev/null
found="$(seams)"
if [ -n "$found" ]; then
  echo "the release build compiles test seams in:" $found >&2
  exit 1
fi
