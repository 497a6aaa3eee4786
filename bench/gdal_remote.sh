#!/usr/bin/env bash
# Benchmarks the GDAL driver over HTTP: a window of a plain infrared
# dataset of SIZE² pixels over /vsicurl/ against the same window of
# GeoTIFFs of the same data, and a whole compressed dataset, from a local
# server on 127.0.0.1 (bench/gdal_remote.py). Builds in release mode.
#   bench/gdal_remote.sh [RUNS [SIZE [WINDOW]]]   (default 5 runs, 8192, 512)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-5}
size=${2:-8192}
window=${3:-512}
out=$build/out-gdal-remote

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target make_bench_data gdal_Marivue >/dev/null
mkdir -p "$data" "$out"
stem=$data/ir_${size}x${size}
[ -f "$stem.packed" ] || "$build/bench/make_bench_data" "$data" "$size" "$size"
GDAL_DRIVER_PATH=$build/gdal /usr/bin/python3 "$root/bench/gdal_remote.py" \
  "$stem.plain" "$stem.packed" "$out" "$runs" "$window"
