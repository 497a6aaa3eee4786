#!/usr/bin/env bash
# Benchmarks the two programs against the floors that the netCDF and gd
# libraries set. Builds in release mode, generates the datasets once, and
# runs each pair alternately; quote the ratios, the machine is shared.
#   bench/run.sh [RUNS]        (default 5 runs of each program)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build=${BENCH_BUILD_DIR:-$root/build-bench}
data=$build/data
out=$build/out

"$root/scripts/bootstrap.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF >/dev/null
command -v /usr/bin/time >/dev/null || { apt-get install -y -qq time >/dev/null; }
mkdir -p "$data" "$out"
for rows in 8192 1024; do
  [ -f "$data/ir_${rows}x8192.packed" ] || "$build/bench/make_bench_data" "$data" "$rows" 8192
done

mv2cdf=$build/converter/mv2cdf
mv2img=$build/renderer/mv2img
floor_nc=$build/bench/netcdf_floor
floor_gif=$build/bench/gif_floor

# measure NAME COMMAND...: appends "NAME seconds peak_kib" to the log.
log=$out/measurements
: > "$log"
measure() {
  local name=$1; shift
  local start end
  # Each run starts alike: no earlier output to truncate, nothing of an
  # earlier run still waiting to be written back.
  rm -f "$out"/*.nc "$out"/run.gif
  sync
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$out/rss" "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$name $(echo "$end - $start" | bc -l) $(cat "$out/rss")" >> "$log"
}

# pair A B: runs A and B alternately, $runs times each.
pair() {
  local name_a=$1 name_b=$2; shift 2
  local i
  for ((i = 0; i < runs; ++i)); do
    "run_$name_a"
    "run_$name_b"
  done
}

run_cdf_vis() { measure cdf_vis "$mv2cdf" "$data/vis_8192x8192.plain" "$out/vis.nc"; }
run_cdf_vis_packed() { measure cdf_vis_packed "$mv2cdf" "$data/vis_8192x8192.packed" "$out/vis_packed.nc"; }
run_cdf_vis_scaled() { measure cdf_vis_scaled "$mv2cdf" -i "$data/vis_8192x8192.plain" "$out/vis_scaled.nc"; }
run_cdf_vis_1024() { measure cdf_vis_1024 "$mv2cdf" "$data/vis_1024x8192.plain" "$out/vis_1024.nc"; }
run_floor_float() { measure floor_float "$floor_nc" 8192 8192 float "$out/floor_float.nc"; }
run_floor_short() { measure floor_short "$floor_nc" 8192 8192 short "$out/floor_short.nc"; }
run_tuned_float() { measure tuned_float "$floor_nc" --tuned 8192 8192 float "$out/tuned_float.nc"; }
run_img_ir() { measure img_ir "$mv2img" -o "$out/run.gif" "$data/ir_8192x8192.plain"; }
run_floor_gif() { measure floor_gif "$floor_gif" encode "$out/ir.raw" "$out/run.gif"; }

pair cdf_vis floor_float
pair cdf_vis_packed floor_float
pair cdf_vis_scaled floor_short
pair cdf_vis_1024 cdf_vis_1024
pair tuned_float floor_float
"$mv2img" -o "$out/ir.gif" "$data/ir_8192x8192.plain"
"$floor_gif" decode "$out/ir.gif" "$out/ir.raw"
pair img_ir floor_gif

median() { awk -v n="$1" '$1 == n { print $'"$2"' }' "$log" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { echo "scale=3; $(median "$1" 2) / $(median "$2" 2)" | bc -l; }

printf '%-16s %10s %12s\n' program "median s" "peak MiB"
for name in cdf_vis cdf_vis_packed cdf_vis_scaled cdf_vis_1024 floor_float floor_short tuned_float img_ir floor_gif; do
  printf '%-16s %10.3f %12.1f\n' "$name" "$(median "$name" 2)" "$(echo "$(median "$name" 3) / 1024" | bc -l)"
done
echo
echo "mv2cdf plain / netCDF floor:      $(ratio cdf_vis floor_float)   (target <= 0.5)"
echo "mv2cdf compressed / netCDF floor: $(ratio cdf_vis_packed floor_float)   (target <= 0.75)"
echo "mv2cdf -i / short floor:          $(ratio cdf_vis_scaled floor_short)   (target <= 0.5)"
echo "tuned writer / netCDF floor:      $(ratio tuned_float floor_float)   (writing alone, from memory: no converter goes below it)"
echo "mv2img / GIF floor:               $(ratio img_ir floor_gif)   (target <= 1.15)"
rss_8192=$(median cdf_vis 3); rss_1024=$(median cdf_vis_1024 3)
echo "mv2cdf peak KiB 8192 rows / 1024 rows: $rss_8192 / $rss_1024   (target: within 1024 KiB, at most 24 MiB)"
gif_w=$((8192 + 89 + 9 * 4)); gif_h=$((8192 + 22))
echo "mv2img peak KiB: $(median img_ir 3)   (target <= $(( (gif_w * gif_h + 16 * 1024 * 1024) / 1024 )))"
