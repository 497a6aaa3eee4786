#!/usr/bin/env bash
# Installs what the build needs (Debian, as root or with sudo), then
# configures and builds into the given directory. Quick when all is there.
# BUILD_TARGETS, when set, names the targets to build (default: all, which
# holds the tests only when MV_BUILD_TESTS is on). BOOTSTRAP_BUILD=0 stops
# after the packages.
#   scripts/bootstrap.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
build_dir=${1:?usage: scripts/bootstrap.sh BUILD_DIR [cmake args...]}
shift
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# One package a line, so that lists from several changes merge cleanly.
build_packages=(
  g++
  cmake
  ninja-build
  pkg-config
  libgtest-dev
  libnetcdf-dev
  netcdf-bin
  libgd-dev
  # the GDAL plugin
  libgdal-dev
)
# Debian's Python stack for the marivue package, its xarray engine, its
# tests (pip installs into fresh virtual environments) and the demo's plot.
python_packages=(
  python3
  python3-numpy
  python3-xarray
  python3-dask
  python3-distributed
  python3-netcdf4
  python3-pytest
  python3-matplotlib
  python3-venv
  python3-pip
  # the geolocation tests: the xarray view through rioxarray and gdalinfo
  python3-rioxarray
  gdal-bin
  # datasets read through fsspec: its HTTP filesystem needs aiohttp
  python3-fsspec
  python3-aiohttp
  # the satpy reader of the package and its tests
  python3-satpy
  # the marivue command: Zarr stores, Cloud-Optimized GeoTIFFs and PNG
  # thumbnails; the catalogue's schema checks and the map page's browser
  python3-zarr
  python3-gdal
  python3-pil
  python3-jsonschema
  chromium
  # Leaflet for the map page, from npm at build time (a nodejs of its own
  # may carry npm already, and conflict with Debian's)
  nodejs
)
command -v npm >/dev/null || python_packages+=(npm)
# MV_EXTRA_PACKAGES: more packages that a caller needs beyond the build.
# shellcheck disable=SC2206
extra_packages=(${MV_EXTRA_PACKAGES:-})

needed=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for package in "${build_packages[@]}" "${python_packages[@]}" "${extra_packages[@]}"; do
  have "$package" || needed+=("$package")
done
if ((${#needed[@]})); then
  echo "bootstrap: installing ${needed[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${needed[@]}" >/dev/null
fi
[ "${BOOTSTRAP_BUILD:-1}" = 0 ] && exit 0

# Leaflet, the map page's only script library: bundled into the Python
# package by the build (python/CMakeLists.txt), never fetched at run time.
leaflet_version=1.9.4
if [ ! -f "$build_dir/node/node_modules/leaflet/dist/leaflet.js" ]; then
  mkdir -p "$build_dir/node"
  npm install --silent --no-audit --no-fund --prefix "$build_dir/node" "leaflet@$leaflet_version" >/dev/null
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja "$@" >/dev/null
read -r -a targets <<<"${BUILD_TARGETS:-all}"
echo "bootstrap: building ${targets[*]} in $build_dir" >&2
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"
