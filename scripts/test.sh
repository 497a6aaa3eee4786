#!/usr/bin/env bash
# Builds from nothing (installing what is missing) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/bootstrap.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
