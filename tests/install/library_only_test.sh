#!/usr/bin/env bash
# Builds the library alone (MV_LIBRARY_ONLY) in a scratch folder where
# neither netCDF nor gd can be found (no pkg-config, no test framework),
# checks that its installation holds the library's files and nothing else,
# then uses that installation from C as install_test.sh does.
#   library_only_test.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR
set -euo pipefail
source=$1 work=$2 cc=$3 cxx=$4 generator=$5
rm -rf "$work"
mkdir -p "$work/empty"
build=$work/build prefix=$work/prefix

PKG_CONFIG_LIBDIR=$work/empty PKG_CONFIG_PATH="" \
  cmake -S "$source" -B "$build" -G "$generator" -DMV_LIBRARY_ONLY=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$build" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installation, file by file (the libraries' symbolic links included).
version=$(sed -n 's/^#define MV_VERSION_STRING "\(.*\)"$/\1/p' "$source/datasetlib/include/marivue.h")
expected=$(sort <<LIST
include/marivue.h
lib/cmake/Marivue/MarivueConfig.cmake
lib/cmake/Marivue/MarivueConfigVersion.cmake
lib/cmake/Marivue/MarivueTargets-relwithdebinfo.cmake
lib/cmake/Marivue/MarivueTargets.cmake
lib/libmarivue.a
lib/libmarivue.so
lib/libmarivue.so.${version%%.*}
lib/libmarivue.so.$version
lib/pkgconfig/marivue.pc
share/man/man3/marivue.3
LIST
)
# GNUInstallDirs may choose lib64 or a multiarch folder: compare as lib/.
libdir=$(dirname "$(dirname "$(find "$prefix" -name marivue.pc)")")
got=$(cd "$prefix" && find . \( -type f -o -type l \) | sed "s|^\./||; s|^${libdir#"$prefix"/}/|lib/|" | sort)
if [ "$got" != "$expected" ]; then
  echo "the library-only installation differs (- expected, + installed):" >&2
  diff <(echo "$expected") <(echo "$got") >&2 || true
  exit 1
fi

bash "$source/tests/install/install_test.sh" "$build" "$source" "$cc" "$generator"
