#!/usr/bin/env bash
# Benchmarks compressed datasets read in place, on the 8192 x 8192 bench
# datasets, as ratios of runs taken in turn (the machine may be shared):
#  - mv2cdf of the compressed and of the plain dataset against the bound
#    (netcdf_floor --tuned: the same file written from memory);
#  - the first one-row window of the compressed scene (open, read one row,
#    close), this tree's library against an older revision's;
#  - two threads reading the two halves of one compressed dataset against
#    one thread reading both, once the index exists;
#  - a whole read of the compressed scene through the Python package
#    against the same read of the plain one;
#  - mv2cdf, mv2img and an xarray/dask read of the compressed scene with
#    TMPDIR on a folder that may not be written (/proc), and on an empty
#    folder that must stay empty.
# Each ratio is the median of the pairs' ratios; the spread is the lowest
# and highest pair.
#   bench/compressed.sh [RUNS [BASELINE_REVISION]]
#     RUNS               pairs per figure (default 5)
#     BASELINE_REVISION  the library that "today's" first row is read with
#                        (default 93461d5, the tree before reads in place)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${1:-5}
baseline_rev=${2:-93461d5}
out=$build/out
size=8192

BUILD_TARGETS="mv2cdf mv2img netcdf_floor make_bench_data compressed_reads python_package" \
  "$root/scripts/bootstrap.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DMV_BUILD_TESTS=OFF -DMV_BUILD_BENCH=ON >/dev/null
mkdir -p "$data" "$out"
s=${size}x${size}
[ -f "$data/ir_$s.packed" ] || "$build/bench/make_bench_data" "$data" "$size" "$size"

# The older library, for the first row as it cost before.
baseline=$build/baseline
if [ ! -x "$baseline/compressed_reads" ]; then
  rm -rf "$baseline" && mkdir -p "$baseline/src"
  git -C "$root" archive "$baseline_rev" | tar -x -C "$baseline/src"
  cmake -S "$baseline/src" -B "$baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$baseline/build" --target marivue_static >/dev/null
  c++ -O2 -std=c++20 "$root/bench/compressed_reads.cpp" -I "$baseline/src/datasetlib/include" \
    "$baseline/build/datasetlib/libmarivue.a" -lpthread -o "$baseline/compressed_reads"
fi

log=$out/compressed_measurements
: > "$log"
# seconds COMMAND...: runs it from a clean start, prints its seconds.
seconds() {
  rm -f "$out"/*.nc "$out"/*.gif
  sync
  local start end
  start=$(now)
  "${priority[@]}" "$@" > /dev/null
  end=$(now)
  echo "$end - $start" | bc -l
}
ratio() { echo "$1 / $2" | bc -l; }
# summary NAME: median (lowest to highest) of NAME's logged values.
summary() {
  awk -v n="$1" '$1 == n { print $2 }' "$log" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f (%.3f to %.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

mv2cdf=$build/converter/mv2cdf
mv2img=$build/renderer/mv2img
floor=$build/bench/netcdf_floor
reads=$build/bench/compressed_reads
# Debian's interpreter, with Debian's numpy, xarray and dask.
python_env=(env PYTHONPATH="$build/python" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3)
# Whole reads of the compressed and the plain scene in turn, in one
# process, each from a fresh open (the compressed one's index built anew):
# one line of seconds per pair.
read_python='import sys, time, marivue
def whole(path):
    begin = time.perf_counter()
    with marivue.open(path) as ds:
        ds.read(ds.data_variable)
    return time.perf_counter() - begin
whole(sys.argv[2])
for _ in range(int(sys.argv[1])):
    print(f"{whole(sys.argv[2]):.6f} {whole(sys.argv[3]):.6f}")'

for ((i = 0; i < runs; ++i)); do
  b=$(seconds "$floor" --tuned $size $size float "$out/bound.nc")
  c=$(seconds "$mv2cdf" "$data/vis_$s.packed" "$out/vis.nc")
  echo "cdf_packed_s $c" >> "$log"
  echo "bound_s $b" >> "$log"
  b2=$(seconds "$floor" --tuned $size $size float "$out/bound.nc")
  p=$(seconds "$mv2cdf" "$data/vis_$s.plain" "$out/vis.nc")
  echo "cdf_packed $(ratio "$c" "$b")" >> "$log"
  echo "cdf_plain $(ratio "$p" "$b2")" >> "$log"
  old=$("${priority[@]}" "$baseline/compressed_reads" first-row "$data/ir_$s.packed")
  new=$("${priority[@]}" "$reads" first-row "$data/ir_$s.packed")
  echo "first_row $(ratio "$new" "$old")" >> "$log"
  echo "first_row_new $new" >> "$log"
  echo "first_row_old $old" >> "$log"
done
"${priority[@]}" "${python_env[@]}" -c "$read_python" "$runs" "$data/ir_$s.packed" \
  "$data/ir_$s.plain" | awk '{ print "python", $1 / $2; print "python_packed", $1; print "python_plain", $2 }' >> "$log"
"${priority[@]}" "$reads" halves "$data/ir_$s.packed" "$runs" | awk '{ print "halves", $6 }' >> "$log"

# TMPDIR: a folder that may not be written, and an empty one that must
# stay so.
empty=$out/tmpdir
rm -rf "$empty" && mkdir "$empty"
tmpdir_ok=yes
xarray_read='import sys, xarray
ds = xarray.open_dataset(sys.argv[1], engine="marivue", chunks={"rows": 1024})
ds[list(ds.data_vars)[0]].sum().compute()'
for dir in /proc "$empty"; do
  TMPDIR=$dir "$mv2cdf" "$data/ir_$s.packed" "$out/ir.nc" || tmpdir_ok=no
  TMPDIR=$dir "$mv2img" -o "$out/ir.gif" "$data/ir_$s.packed" || tmpdir_ok=no
  TMPDIR=$dir "${python_env[@]}" -c "$xarray_read" "$data/ir_$s.packed" || tmpdir_ok=no
done
[ -z "$(ls -A "$empty")" ] || tmpdir_ok=no

echo "timed runs: ${priority[*]:-normal priority}"
echo "8192 x 8192, median of $runs pairs (lowest to highest):"
echo "  mv2cdf compressed / bound:            $(summary cdf_packed)   (target <= 1.30)"
echo "     seconds compressed $(summary cdf_packed_s), bound $(summary bound_s)"
echo "  mv2cdf plain / bound:                 $(summary cdf_plain)   (target <= 1.26)"
echo "  first one-row window, now / before:   $(summary first_row)   (target <= 0.5)"
echo "     seconds now $(summary first_row_new), before $(summary first_row_old)"
echo "  two threads over one thread (halves): $(summary halves)   (target >= 1.6)"
echo "  Python whole read, compressed / plain: $(summary python)   (target <= 1.3)"
echo "     seconds compressed $(summary python_packed), plain $(summary python_plain)"
echo "  TMPDIR not writable or to stay empty (mv2cdf, mv2img, xarray/dask): $tmpdir_ok"
