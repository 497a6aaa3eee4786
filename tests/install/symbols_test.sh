#!/usr/bin/env bash
# The shared library's dynamic symbol table: exactly the functions that the
# public header declares, nothing of the C++ inside, and the soname of
# major version 1.
#   symbols_test.sh LIBRARY HEADER
set -euo pipefail
library=$1 header=$2

exported=$(nm -D --defined-only "$library" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
declared=$(grep -o 'MV_EXPORT [^(]*(' "$header" | grep -o 'mv_[a-z_]*' | sort -u)

status=0
if [ -z "$declared" ]; then
  echo "no MV_EXPORT declarations found in $header" >&2
  exit 1
fi
if [ "$exported" != "$declared" ]; then
  echo "exported symbols differ from the header's functions:" >&2
  diff <(echo "$declared") <(echo "$exported") | sed -n 's/^[<>]/&/p' >&2 || true
  status=1
fi
soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libmarivue.so.1" ]; then
  echo "soname is '$soname', not libmarivue.so.1" >&2
  status=1
fi
exit $status
