#!/usr/bin/env bash
# Builds the product (installing what is missing): the dataset library,
# shared and static, the three programs, the Python package, and whatever
# else the default target holds, such as the GDAL plugin where GDAL is
# present; no tests, fuzz targets or benchmark tools. Then runs the
# programs on the two bundled sample scenes and the Python package on the
# infrared one: netCDF files, GIF images, header listings and a PNG plot
# go to out/ in the project folder. `cmake --install` of the build folder
# works right after; the test command builds everything else in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$root/out
python=/usr/bin/python3
start=$SECONDS
last=$SECONDS
stage() {
  echo "demo: $* ($((SECONDS - last)) s; $((SECONDS - start)) s in all)"
  last=$SECONDS
}

# The compiler's progress goes to a log, shown only when a step fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
BOOTSTRAP_BUILD=0 "$root/scripts/bootstrap.sh" "$build" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
stage "packages: checked, any missing installed with apt-get"
"$root/scripts/bootstrap.sh" "$build" -DMV_BUILD_TESTS=OFF >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
stage "built the library, the programs and the Python package in $build"

mkdir -p "$out"
ir=$root/examples/gulf_stream_ir.mvd    # infrared, compressed
vis=$root/examples/gulf_stream_vis.mvd  # visible, plain
"$build/inspector/mvinfo" "$ir" > "$out/gulf_stream_ir.cdl"
"$build/inspector/mvinfo" "$vis" > "$out/gulf_stream_vis.cdl"
stage "listed the headers (mvinfo)"
"$build/converter/mv2cdf" "$ir" "$out/gulf_stream_ir.nc"
stage "converted the infrared scene to netCDF floats (mv2cdf)"
"$build/converter/mv2cdf" -i "$vis" "$out/gulf_stream_vis.nc"
stage "converted the visible scene to scaled integers (mv2cdf -i)"
# Land (plane 1) in tan, the latitude/longitude grid (plane 2) drawn
# light on dark and dark on light, and the time of the pass.
"$build/renderer/mv2img" -s -u -1 150,130,100 -2 dyn -o "$out/gulf_stream_ir.gif" "$ir"
"$build/renderer/mv2img" -s -u -2 dyn -o "$out/gulf_stream_vis.gif" "$vis"
stage "rendered both scenes as GIF (mv2img)"

# The Python package as built, from the build tree; if the build tree holds
# none, the install command is the way to it.
png_line="(not made: the Python package could not be imported)"
if PYTHONPATH=$build/python "$python" -c 'import marivue' 2>/dev/null; then
  png_line="$out/gulf_stream_ir.png  (through xarray and matplotlib)"
  import_line="export PYTHONPATH=$build/python"
  PYTHONPATH=$build/python "$python" "$root/scripts/demo_plot.py" "$ir" "$out/gulf_stream_ir.png" >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
  stage "opened the infrared scene through xarray and plotted it (Python package)"
else
  import_line="sudo cmake --install $build --prefix /usr/local --component python"
  echo "demo: $build/python holds no importable package; install it with: $import_line" >&2
fi

# The GDAL plugin, built beside the programs: gdalinfo finds it through
# GDAL_DRIVER_PATH.
gdal_line="(not built: GDAL's development files were not found)"
if [ -f "$build/gdal/gdal_Marivue.so" ]; then
  GDAL_DRIVER_PATH=$build/gdal GDAL_PAM_ENABLED=NO gdalinfo "$ir" > "$out/gulf_stream_ir.gdalinfo"
  stage "opened the infrared scene through GDAL (gdalinfo with the plugin)"
  gdal_line="export GDAL_DRIVER_PATH=$build/gdal"
fi

cat <<DONE
Converted and rendered the bundled samples:
  netCDF:  $out/gulf_stream_ir.nc   (32-bit floats, degrees Celsius)
           $out/gulf_stream_vis.nc  (16-bit integers scaled by 0.01, albedo %)
  GIF:     $out/gulf_stream_ir.gif
           $out/gulf_stream_vis.gif
  PNG:     $png_line
  headers: $out/gulf_stream_ir.cdl, $out/gulf_stream_vis.cdl
  GDAL:    $out/gulf_stream_ir.gdalinfo
Try: ncdump -h $out/gulf_stream_ir.nc
To import marivue in $python (Debian's numpy and xarray), run first:
  $import_line
To open datasets in gdalinfo, QGIS and other GDAL programs (the plugin), run first:
  $gdal_line
demo: done in $((SECONDS - start)) s
DONE
