#!/usr/bin/env bash
# Benchmarks the two programs against the least their output can cost.
# Builds in release mode, generates the datasets once, and runs each
# program alternately with its bound; every figure is the median of the
# ratios of adjacent pairs, so that a slow moment of a shared machine
# weighs on both sides of a pair alike.
#
# The bound of mv2cdf is `netcdf_floor --tuned`: the same classic file
# written from memory with the converter's settings (1 MiB buffer, no
# prefill), nothing read or computed. The bound of mv2img is the GIF
# floor: the very picture mv2img drew, encoded by gdImageGif.
#
#   bench/run.sh [RUNS [BIG_RUNS]]
#     RUNS      pairs per figure up to 4096 x 4096 (default 7)
#     BIG_RUNS  pairs per figure at 8192 x 8192 (default 5)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-7}
big_runs=${2:-5}
out=$build/out
# Runs of the small dataset per timed batch: one run is a few milliseconds.
small_batch=20

"$root/scripts/bootstrap.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF -DMV_BUILD_BENCH=ON >/dev/null
command -v /usr/bin/time >/dev/null || { apt-get install -y -qq time >/dev/null; }
mkdir -p "$data" "$out"
# rows columns: the squares, the small dataset, and 1024 rows of the
# widest square to show that memory does not grow with the row count.
for size in "1024 1024" "4096 4096" "8192 8192" "300 400" "1024 8192"; do
  set -- $size
  [ -f "$data/ir_${1}x${2}.packed" ] || "$build/bench/make_bench_data" "$data" "$1" "$2"
done

mv2cdf=$build/converter/mv2cdf
mv2img=$build/renderer/mv2img
floor_nc=$build/bench/netcdf_floor
floor_gif=$build/bench/gif_floor

# Log lines: "NAME seconds peak_kib" for every run, "RATIO value" for
# every pair.
log=$out/measurements
: > "$log"

# measure NAME COMMAND...: one run from a clean start (no earlier output
# to truncate, nothing of an earlier run still waiting to be written
# back); sets $seconds.
measure() {
  local name=$1; shift
  local start end
  rm -f "$out"/*.nc "$out"/run.gif
  sync
  start=$(now)
  "${priority[@]}" /usr/bin/time -f '%M' -o "$out/rss" "$@" > /dev/null
  end=$(now)
  seconds=$(echo "$end - $start" | bc -l)
  echo "$name $seconds $(cat "$out/rss")" >> "$log"
}


# batch NAME COMMAND...: $small_batch runs back to back; sets $seconds.
batch() {
  local name=$1; shift
  local start end i
  rm -f "$out"/*.nc
  sync
  start=$(now)
  for ((i = 0; i < small_batch; ++i)); do "${priority[@]}" "$@" > /dev/null; done
  end=$(now)
  seconds=$(echo "($end - $start) / $small_batch" | bc -l)
  echo "$name $seconds 0" >> "$log"
}

# pairs [--batch] RATIO COUNT "A COMMAND" "B COMMAND": runs A and B
# alternately COUNT times (by measure, or by batch), logging each pair's
# ratio A / B under RATIO.
pairs() {
  local how=measure
  [ "$1" != --batch ] || { how=batch; shift; }
  local label=$1 count=$2 a=$3 b=$4 i a_seconds
  for ((i = 0; i < count; ++i)); do
    $how $a; a_seconds=$seconds
    $how $b
    echo "$label $(echo "$a_seconds / $seconds" | bc -l)" >> "$log"
  done
}

for size in 1024 4096 8192; do
  n=$runs; [ "$size" -lt 8192 ] || n=$big_runs
  s=${size}x${size}
  pairs "plain_$size" "$n" "cdf_plain_$size $mv2cdf $data/vis_$s.plain $out/vis.nc" \
    "bound_float_$size $floor_nc --tuned $size $size float $out/bound.nc"
  pairs "scaled_$size" "$n" "cdf_scaled_$size $mv2cdf -i $data/vis_$s.plain $out/vis.nc" \
    "bound_short_$size $floor_nc --tuned $size $size short $out/bound.nc"
  pairs "packed_$size" "$n" "cdf_packed_$size $mv2cdf $data/vis_$s.packed $out/vis.nc" \
    "bound_float_$size $floor_nc --tuned $size $size float $out/bound.nc"
done
pairs --batch small "$runs" "cdf_small $mv2cdf $data/vis_300x400.plain $out/vis.nc" \
  "bound_small $floor_nc --tuned 300 400 float $out/bound.nc"
pairs rows_1024 "$big_runs" "cdf_rows_1024 $mv2cdf $data/vis_1024x8192.packed $out/vis.nc" \
  "bound_float_rows_1024 $floor_nc --tuned 1024 8192 float $out/bound.nc"
"$mv2img" -o "$out/ir.gif" "$data/ir_8192x8192.plain"
"$floor_gif" decode "$out/ir.gif" "$out/ir.raw"
pairs gif "$big_runs" "img_8192 $mv2img -o $out/run.gif $data/ir_8192x8192.plain" \
  "floor_gif_8192 $floor_gif encode $out/ir.raw $out/run.gif"

# median NAME FIELD: the median of FIELD (2 seconds or ratio, 3 peak KiB).
median() { awk -v n="$1" '$1 == n { print $'"$2"' }' "$log" | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
fmt() { printf '%.3f' "$(median "$1" 2)"; }

echo "timed runs: ${priority[*]:-normal priority}"
printf '%-8s %-24s %10s %10s %10s\n' size "ratio (median of pairs)" plain "-i" compressed
for size in 1024 4096 8192; do
  printf '%-8s %-24s %10s %10s %10s\n' "$size²" "mv2cdf / bound" "$(fmt "plain_$size")" \
    "$(fmt "scaled_$size")" "$(fmt "packed_$size")"
done
echo "   (targets: plain <= 1.10, -i <= 1.10 x the short bound, compressed <= 1.30)"
echo
printf '%-8s %-24s %10s %10s %10s\n' size "seconds (median)" mv2cdf "-i" compressed
for size in 1024 4096 8192; do
  printf '%-8s %-24s %10s %10s %10s\n' "$size²" "" "$(fmt "cdf_plain_$size")" \
    "$(fmt "cdf_scaled_$size")" "$(fmt "cdf_packed_$size")"
  printf '%-8s %-24s %10s %10s %10s\n' "" "bound" "$(fmt "bound_float_$size")" \
    "$(fmt "bound_short_$size")" "$(fmt "bound_float_$size")"
done
echo
# Per pixel beyond a run's fixed cost (start-up, set-up: the time of the
# small dataset), which should stay flat as images grow.
echo "ns per pixel beyond the 400 x 300 run's time: mv2cdf plain, compressed; bound"
for size in 1024 4096 8192; do
  per_pixel() { echo "($(median "$1" 2) - $(median "$2" 2)) * 1000000000 / ($size * $size)" | bc -l; }
  printf '  %-6s %8.2f %8.2f %8.2f\n' "$size²" "$(per_pixel "cdf_plain_$size" cdf_small)" \
    "$(per_pixel "cdf_packed_$size" cdf_small)" "$(per_pixel "bound_float_$size" bound_small)"
done
echo
echo "400 x 300: mv2cdf $(printf '%.1f' "$(echo "$(median cdf_small 2) * 1000" | bc -l)") ms," \
  "bound $(printf '%.1f' "$(echo "$(median bound_small 2) * 1000" | bc -l)") ms," \
  "ratio $(fmt small)   (target <= 1.2)"
echo "mv2img / GIF floor at 8192²: $(fmt gif)   ($(fmt img_8192) s / $(fmt floor_gif_8192) s; target <= 1.05)"
echo "mv2cdf peak KiB, compressed, 8192 rows / 1024 rows: $(median cdf_packed_8192 3) / $(median cdf_rows_1024 3)" \
  "   (target: flat in the rows, at most 24 MiB)"
echo "mv2cdf peak KiB, plain 8192²: $(median cdf_plain_8192 3)"
gif_w=$((8192 + 89 + 9 * 4)); gif_h=$((8192 + 22))
echo "mv2img peak KiB: $(median img_8192 3)   (target <= $(( (gif_w * gif_h + 16 * 1024 * 1024) / 1024 )))"
