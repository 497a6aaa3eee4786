#!/usr/bin/env bash
# Benchmarks how the dataset library's reads scale with threads: separate
# datasets in two threads against one, and one dataset read by two threads
# at once against the same reads in turn. Builds in release mode and
# prints medians and ratios; quote the ratios, the machine is shared.
#   bench/threads.sh [RUNS]        (default 7 runs of each case)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-7}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target thread_scaling >/dev/null
mkdir -p "$data"
"$build/bench/thread_scaling" "$data" 2048 2048 "$runs"
