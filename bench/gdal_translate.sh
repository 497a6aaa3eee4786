#!/usr/bin/env bash
# Benchmarks the GDAL driver: gdal_translate -of GTiff of band 1 of an
# infrared dataset, plain and compressed, against gdal_translate -ot
# Float32 of the same pixel words through a raw VRT of the plain file
# (GDAL's own fastest path for such words; -ot Float32 gives an output of
# the same size). The two take turns; every ratio is the median of the
# ratios of adjacent pairs, so that a slow moment of the shared machine
# weighs on both sides of a pair. Builds in release mode.
#   bench/gdal_translate.sh [RUNS [SIZE]]   (default 7 pairs, 8192 x 8192)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-7}
size=${2:-8192}
out=$build/out-gdal

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target make_bench_data gdal_Marivue >/dev/null
mkdir -p "$data" "$out"
stem=$data/ir_${size}x${size}
[ -f "$stem.packed" ] || "$build/bench/make_bench_data" "$data" "$size" "$size"

# The raw words of the plain file: big-endian 16-bit, the image after a
# header row of the same length.
cat > "$out/raw.vrt" <<EOF
<VRTDataset rasterXSize="$size" rasterYSize="$size">
  <VRTRasterBand dataType="Int16" band="1" subClass="VRTRawRasterBand">
    <SourceFilename relativeToVRT="0">$stem.plain</SourceFilename>
    <ImageOffset>$((size * 2))</ImageOffset>
    <PixelOffset>2</PixelOffset>
    <LineOffset>$((size * 2))</LineOffset>
    <ByteOrder>MSB</ByteOrder>
  </VRTRasterBand>
</VRTDataset>
EOF

export GDAL_DRIVER_PATH=$build/gdal
# No statistics or side files, and GDAL's default block cache.
export GDAL_PAM_ENABLED=NO
log=$out/measurements
: > "$log"

# measure NAME COMMAND...: one run into a fresh output, its data synced
# beforehand so that no earlier run's write-back falls into it; sets
# $seconds.
measure() {
  local name=$1; shift
  rm -f "$out"/*.tif
  sync
  local start end
  start=$(now)
  "${priority[@]}" "$@" > /dev/null
  end=$(now)
  seconds=$(echo "$end - $start" | bc -l)
  echo "$name $seconds" >> "$log"
}

# The files into the page cache first, as after any earlier read.
cat "$stem.plain" "$stem.packed" > /dev/null
for ((i = 0; i < runs; ++i)); do
  measure raw gdal_translate -q -ot Float32 -of GTiff "$out/raw.vrt" "$out/raw.tif"; raw=$seconds
  measure plain gdal_translate -q -b 1 -of GTiff "$stem.plain" "$out/plain.tif"
  echo "plain_ratio $(echo "$seconds / $raw" | bc -l)" >> "$log"
  measure raw gdal_translate -q -ot Float32 -of GTiff "$out/raw.vrt" "$out/raw.tif"; raw=$seconds
  measure packed gdal_translate -q -b 1 -of GTiff "$stem.packed" "$out/packed.tif"
  echo "packed_ratio $(echo "$seconds / $raw" | bc -l)" >> "$log"
done
rm -f "$out"/*.tif

median() { awk -v n="$1" '$1 == n { print $2 }' "$log" | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
echo "gdal_translate -of GTiff, ${size} x ${size}, band 1 (Float32), medians of $runs pairs" \
  "(${priority[*]:-normal priority})"
printf '  %-34s %8.3f s\n' "raw VRT -ot Float32" "$(median raw)"
printf '  %-34s %8.3f s   ratio %.3f   (target <= 1.3)\n' "Marivue plain" "$(median plain)" \
  "$(median plain_ratio)"
printf '  %-34s %8.3f s   ratio %.3f   (target <= 1.6)\n' "Marivue compressed" "$(median packed)" \
  "$(median packed_ratio)"
