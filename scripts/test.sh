#!/usr/bin/env bash
# Builds from nothing (installing what is missing) and runs every test:
# the suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of each fuzz target.
#   FUZZ_SECONDS=0 skips the fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/bootstrap.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

"$root/scripts/bootstrap.sh" "$root/build-sanitize" -DMV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"

seconds=${FUZZ_SECONDS:-60}
if [ "$seconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" "$seconds"
fi
