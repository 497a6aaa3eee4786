#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a C programmer
# would: examples/c/read_window.c compiled as C99 by the C compiler, once
# through pkg-config and once through the CMake package, each against the
# shared and the static library; each reads a window of a bundled sample.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER GENERATOR [EXTRA_CFLAGS]
# EXTRA_CFLAGS carries the sanitizer flags of a sanitizer build: its
# libraries hold instrumented code that needs the sanitizer runtime.
set -euo pipefail
build=$1 source=$2 cc=$3 generator=$4 extra=${5:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
example=$source/examples/c/read_window.c
sample=$source/examples/gulf_stream_ir.mvd

cmake --install "$build" --prefix "$prefix" >/dev/null

# What a user gets: the one public header, both libraries, the package
# files and the manual page; no internal header.
pc=$(find "$prefix" -name marivue.pc)
libdir=$(dirname "$(dirname "$pc")")
[ "$(cd "$prefix/include" && ls)" = "marivue.h" ] || { echo "include/ holds more than marivue.h" >&2; exit 1; }
for file in "$libdir/libmarivue.so.1" "$libdir/libmarivue.a" "$libdir/cmake/Marivue/MarivueConfig.cmake" \
            "$libdir/cmake/Marivue/MarivueConfigVersion.cmake" "$prefix/share/man/man3/marivue.3"; do
  [ -e "$file" ] || { echo "not installed: ${file#"$prefix"/}" >&2; exit 1; }
done

# The infrared sample's variable, size, satellite and resolution, and six
# calibrated temperatures off Cape Hatteras.
expected=$(cat <<'OUT'
avhrr_ch4 300x400 sorvan-14 4.31
18.75 18.75 18.80
19.00 19.00 19.05
OUT
)
check() {  # check NAME COMMAND...: runs the example and compares its output
  local name=$1; shift
  local got
  got=$("$@" "$sample" 200 150)
  if [ "$got" != "$expected" ]; then
    echo "$name: output differs" >&2
    diff <(echo "$expected") <(echo "$got") >&2 || true
    exit 1
  fi
}

# 1. pkg-config, against the shared library.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $extra -o "$scratch/rw_pkgconfig" "$example" \
  $(pkg-config --cflags --libs marivue)
LD_LIBRARY_PATH=$libdir check pkg-config "$scratch/rw_pkgconfig"

# 2. pkg-config, against the static library and its private needs, passed
# on as pkg-config gives them (-pthread is a flag, not a -l).
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $extra -o "$scratch/rw_static" "$example" \
  $(pkg-config --cflags marivue) "$libdir/libmarivue.a" \
  $(pkg-config --libs --static marivue | sed 's/-lmarivue//')
check static "$scratch/rw_static"

# The version: the header's macros, the library's mv_inq_libvers(), the
# .pc file and the CMake package all say the same.
cat >"$scratch/version.c" <<'C'
#include <stdio.h>
#include <marivue.h>
int main(void) {
    printf("%d.%d.%d %s %s\n", MV_VERSION_MAJOR, MV_VERSION_MINOR, MV_VERSION_PATCH, MV_VERSION_STRING,
           mv_inq_libvers());
    return 0;
}
C
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $extra -o "$scratch/version" "$scratch/version.c" \
  $(pkg-config --cflags --libs marivue)
version=$(pkg-config --modversion marivue)
cmake_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/Marivue/MarivueConfigVersion.cmake")
got=$(LD_LIBRARY_PATH=$libdir "$scratch/version")
if [ "$got" != "$version $version $version" ] || [ "$cmake_version" != "$version" ]; then
  echo "versions differ: header and library '$got', pkg-config '$version', CMake '$cmake_version'" >&2
  exit 1
fi

# 3. find_package(Marivue) in a C project of its own, with each library.
for static in OFF ON; do
  cmake -S "$source/examples/c" -B "$scratch/example_$static" -G "$generator" -DMARIVUE_STATIC=$static \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$extra" >/dev/null
  cmake --build "$scratch/example_$static" >/dev/null
  check "find_package static=$static" "$scratch/example_$static/read_window"
done
