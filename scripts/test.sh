#!/usr/bin/env bash
# Builds from nothing (installing what is missing) everything that the
# demo leaves out (the tests, the sample generator, the fuzz targets'
# replay programs) and runs every test:
# the suite with the Python package's tests, stages the Python package's
# install in the build tree and checks that it imports, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the library's thread tests and the
# converter's tests under ThreadSanitizer, and a short run of each fuzz
# target. Every build treats warnings as errors, so that the tree stays
# warning-free.
#   FUZZ_SECONDS=0 skips the fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

# Beyond the build: GNU parallel for the batch recipe; GDAL's development
# files, programs and Python bindings, rasterio and rioxarray for the GDAL
# driver and its tests, QGIS for its headless check (bootstrap.sh already
# installs the Python readers).
# The tests that use them fail rather than skip when MV_REQUIRE_EXTRAS is
# set.
export MV_EXTRA_PACKAGES="parallel libgdal-dev gdal-bin python3-gdal python3-rasterio python3-rioxarray python3-qgis"
export MV_REQUIRE_EXTRAS=1

"$root/scripts/bootstrap.sh" "$build" -DMV_BUILD_TESTS=ON -DMV_WERROR=ON
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The Python package installed as `cmake --install` lays it out, into a
# prefix inside the build tree rather than the system's site directory: a
# test run leaves the machine as it found it. The installed copy must
# import from any directory, find its own library and register the engine.
stage="$build/install-stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --component python >/dev/null
site=$(find "$stage" -name marivue -type d -path '*-packages/*' -printf '%h\n' | head -n 1)
(cd / && PYTHONPATH="$site" /usr/bin/python3 -c '
import sys, marivue, xarray
assert marivue.__file__.startswith(sys.argv[2]), marivue.__file__
assert marivue.library_path.startswith(sys.argv[2]), marivue.library_path
xarray.open_dataset(sys.argv[1]).load()' "$root/examples/gulf_stream_ir.mvd" "$site")

"$root/scripts/bootstrap.sh" "$root/build-sanitize" -DMV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMV_BUILD_TESTS=ON -DMV_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"

# The library's thread tests, and the converter's tests: mv2cdf reads on a
# thread of its own, and the library expands on two. The GDAL driver's
# concurrent reads, through GDAL in one process.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DMV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target datasetlib_thread_tests converter_tests gdal_driver_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/tests/datasetlib_thread_tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/tests/converter_tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/gdal/tests/tsan.supp \
  "$root/build-tsan/gdal/tests/gdal_driver_tests" --gtest_filter='GdalThreads.*'

seconds=${FUZZ_SECONDS:-60}
if [ "$seconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" "$seconds"
fi
