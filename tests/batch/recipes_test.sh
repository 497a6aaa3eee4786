#!/usr/bin/env bash
# The README's batch recipes, run as written on a folder that mixes good
# and broken datasets: each must exit non-zero, name exactly the broken
# files, and convert the good ones; on a folder of good datasets it must
# exit 0. The recipes' lines must stand in the README exactly as here.
#   tests/batch/recipes_test.sh SOURCE_DIR BUILD_DIR
# Without GNU parallel the parallel form is skipped with a message, unless
# MV_REQUIRE_EXTRAS is set (as scripts/test.sh sets it).
set -euo pipefail
source_dir=$1
build_dir=$2

xargs_recipe=$(cat <<'RECIPE'
find data -name '*.mvd' -print0 |
  xargs -0 -P "$(nproc)" -I{} sh -c 'mv2cdf "$1" "${1%.mvd}.nc" || { echo "failed: $1" >&2; exit 1; }' _ {}
RECIPE
)
parallel_recipe=$(cat <<'RECIPE'
parallel --joblog convert.log 'mv2cdf {} {.}.nc || { echo failed: {} >&2; exit 1; }' ::: data/*.mvd
RECIPE
)

fail() { echo "recipes_test: $*" >&2; exit 1; }

while IFS= read -r line; do
  grep -qxF -- "    $line" "$source_dir/README.md" || fail "README lacks the recipe line: $line"
done <<<"$xargs_recipe
$parallel_recipe"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$build_dir/converter:$PATH"

# Good: a plain and a compressed dataset, one with a blank in its name.
# Broken: a cut dataset, a file that is no dataset, an empty one.
make_folder() {
  rm -rf "$work/data" "$work/convert.log"
  mkdir -p "$work/data/sub"
  cp "$source_dir/examples/gulf_stream_vis.mvd" "$work/data/vis.mvd"
  cp "$source_dir/examples/gulf_stream_ir.mvd" "$work/data/infrared scene.mvd"
  if [ "$1" = mixed ]; then
    head -c 3000 "$source_dir/examples/gulf_stream_vis.mvd" >"$work/data/cut.mvd"
    echo "not a dataset" >"$work/data/notes.mvd"
    : >"$work/data/empty.mvd"
  fi
}

# Runs recipe in the work folder; checks its status and the failed names.
check() {
  local form=$1 recipe=$2 folder=$3
  make_folder "$folder"
  local status=0
  (cd "$work" && bash -c "$recipe") 2>"$work/err" || status=$?
  local failed
  failed=$(grep -o '^failed: .*' "$work/err" | sed "s/'//g" | sort || true)
  if [ "$folder" = mixed ]; then
    [ "$status" -ne 0 ] || fail "$form: exit status 0 although conversions failed"
    [ "$failed" = "$(printf 'failed: data/cut.mvd\nfailed: data/empty.mvd\nfailed: data/notes.mvd')" ] ||
      fail "$form: failed files named as: $failed"
    for broken in cut notes empty; do
      [ ! -e "$work/data/$broken.nc" ] || fail "$form: an output for the broken $broken.mvd"
    done
  else
    [ "$status" -eq 0 ] || fail "$form: exit status $status on good datasets: $(cat "$work/err")"
    [ -z "$failed" ] || fail "$form: names failures on good datasets: $failed"
  fi
  [ -s "$work/data/vis.nc" ] && [ -s "$work/data/infrared scene.nc" ] ||
    fail "$form: a good dataset was not converted"
  echo "$form, $folder folder: status $status, $(echo "$failed" | grep -c failed || true) named"
}

check xargs "$xargs_recipe" mixed
check xargs "$xargs_recipe" good
if command -v parallel >/dev/null; then
  check parallel "$parallel_recipe" mixed
  check parallel "$parallel_recipe" good
elif [ -n "${MV_REQUIRE_EXTRAS:-}" ]; then
  fail "GNU parallel is not installed"
else
  echo "recipes_test: GNU parallel is not installed; its form is skipped (apt-get install parallel)"
fi
