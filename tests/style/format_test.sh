#!/usr/bin/env bash
# The C and C++ sources follow the tree's .clang-format: clang-format
# would change none of them. Skipped (status 77) where clang-format or
# the git checkout is missing.
#   format_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: format_test.sh SOURCE_DIR}
command -v clang-format >/dev/null || { echo "clang-format not found: skipped"; exit 77; }
cd "$source_dir"
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -o '^[^:]*:[0-9]*' "$report" | sort -u | head -40
  echo "format_test: these places differ from .clang-format (clang-format -i FILE)"
  exit 1
fi
echo "format_test: ${#files[@]} files follow .clang-format"
