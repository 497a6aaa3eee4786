# Sourced by the benchmark scripts: where they build and keep the bench
# datasets, and how a timed run is started.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
data=$build/data

# Where the system allows, every timed run gets a real-time priority, so
# that other work on the machine (builds, tests) cannot preempt it; both
# sides of each pair are run alike either way.
priority=()
if chrt -f 10 true 2>/dev/null; then priority=(chrt -f 10); fi

now() { date +%s.%N; }
