#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer, and fuzzes each for a
# while, starting from its seed corpus (which is never modified: new
# inputs go to a scratch copy). Findings are saved as crash-*/leak-*/
# timeout-* files in the work directory and make the script fail. The
# programs' error lines are shut off (-close_fd_mask=2); the fuzzer's own
# reports still show.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${FUZZ_WORK_DIR:-$root/build-fuzz/work}

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for package in clang libclang-rt-14-dev; do have "$package" || missing+=("$package"); done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

CC=clang CXX=clang++ "$root/scripts/bootstrap.sh" "$build" -DMV_FUZZ=ON -DMV_BUILD_TESTS=OFF -DMV_WERROR=ON

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
status=0
for target in "${targets[@]}"; do
  corpus="$work/$target/corpus"
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$work/$target" && "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=4096 -max_len=16384 -close_fd_mask=2 -print_final_stats=1 corpus \
        2>fuzz.log); then
    echo "fuzz: $target found a fault; see $work/$target/fuzz.log" >&2
    tail -40 "$work/$target/fuzz.log" >&2
    status=1
  else
    grep -E '^#[0-9]+' "$work/$target/fuzz.log" | tail -1
    grep -E 'stat::number_of_executed_units' "$work/$target/fuzz.log" | tail -1
  fi
done
exit $status
