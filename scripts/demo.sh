#!/usr/bin/env bash
# Builds the tools (installing what is missing) and runs them on the
# bundled sample data.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/bootstrap.sh" "$build"
echo "built the dataset library and tools in $build"
