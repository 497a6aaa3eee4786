#!/usr/bin/env bash
# Benchmarks the check that refuses a file changed since its open: the
# same reads with and without it, a whole 8192² image and its 8192 rows one
# window each, plain and compressed. Builds in release mode and prints
# medians and ratios (target: within 1.03).
#   bench/change_check.sh [SIZE [RUNS]]     (default 8192, 7 runs)
set -euo pipefail
source "$(dirname "$0")/common.sh"
size=${1:-8192}
runs=${2:-7}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target change_check >/dev/null
mkdir -p "$data"
"${priority[@]}" "$build/bench/change_check" "$data" "$size" "$runs"
