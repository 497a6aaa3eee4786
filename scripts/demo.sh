#!/usr/bin/env bash
# Builds the three tools (installing what is missing) and runs them on the
# two bundled sample scenes: netCDF files, GIF images and header listings
# go to out/ in the project folder. Only the tools are built here; the
# test command builds everything else in the same build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$root/out
start=$SECONDS
stage() { echo "demo: $* ($((SECONDS - start)) s)"; }

stage "packages: checking, installing what is missing with apt-get"
# The compiler's progress goes to a log, shown only when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
BUILD_TARGETS="mv2cdf mv2img mvinfo" "$root/scripts/bootstrap.sh" "$build" >"$log" ||
  { cat "$log" >&2; exit 1; }
stage "built mv2cdf, mv2img and mvinfo in $build"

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

cat <<DONE
Converted and rendered the bundled samples:
  netCDF:  $out/gulf_stream_ir.nc   (32-bit floats, degrees Celsius)
           $out/gulf_stream_vis.nc  (16-bit integers scaled by 0.01, albedo %)
  GIF:     $out/gulf_stream_ir.gif
           $out/gulf_stream_vis.gif
  headers: $out/gulf_stream_ir.cdl, $out/gulf_stream_vis.cdl
Try: ncdump -h $out/gulf_stream_ir.nc
DONE
