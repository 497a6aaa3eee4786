#!/usr/bin/env python3
"""Benchmarks of the Python package, printed as figures and ratios.

    python3 python/bench/bench.py [--build BUILD_DIR] [--runs N] [--scenes N]

(after a release build, e.g. scripts/bootstrap.sh build-release -DCMAKE_BUILD_TYPE=Release)

1. Whole-image read: an 8192 x 8192 infrared dataset (plain, then
   compressed) read into numpy through the package, against the C
   library's own time for the same read (read_floor). Target <= 1.15.
2. Archive mean over 64 datasets of 2048 x 2048 (blocks of 512 rows) on a
   LocalCluster of 1 and of 2 worker processes, as the example computes it,
   on the fresh cluster and again on the warm one. Target: 2 workers >= 1.6
   x faster than 1 for the mean; the write of the result to netCDF-4, one
   process's work, is timed apart. For reference, the same blocks on a
   plain pool of 1 and of 2 processes, with no cluster and no results sent
   back: the speed-up that the machine itself allows the work (a cluster's
   client and scheduler share the cores with its workers).
3. Peak memory of the chunked archive mean in one process (dask threads)
   over a quarter of the scenes and over all of them: bounded by the chunk
   size when the two peaks are about equal.
4. Peak memory of a process that selects 4 values of the plain 8192 x 8192
   dataset through xarray: corner points (outer and pointwise) and a
   stride of 4096, against a 2 x 2 slice. Memory follows the result when
   the ratios are about 1.

Datasets are generated with make_bench_data into a temporary folder that
is removed at the end. Runs alternate between the compared sides and each
figure is the median; the page cache is warm for all of them.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"  # Debian's interpreter, with Debian's numpy, xarray and dask

READ_SNIPPET = """
import sys, time, marivue
begin = time.perf_counter()
with marivue.open(sys.argv[1]) as ds:
    ds.read(ds.data_variable)
print(f"{time.perf_counter() - begin:.6f}")
"""

# The cluster is started, and each worker runs a task that imports the
# example and reads one row (a fresh worker's first task costs about 0.1 s
# more than the next, once: its task thread and imports), before the
# clock; stopped after it. The mean is computed twice: first on the fresh
# cluster, then again on the warm one, as a cluster that serves many
# computations runs them. Timed apart: the two means (the scenes checked,
# the blocks computed on the cluster and joined), then the netCDF-4 write
# of the result, which is one scene's size and done by this process alone.
# Worker processes import this script again, hence the guard.
ARCHIVE_SNIPPET = """
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import archive_mean
if __name__ == "__main__":
    workers, paths = int(sys.argv[2]), sys.argv[3:]
    with archive_mean.dask_client(workers) as client:
        if client is not None:
            client.gather([client.submit(archive_mean.block_mean_and_count, paths[:1], None,
                                         0, 1, 1, workers=[worker], pure=False)
                           for worker in client.scheduler_info()["workers"]])
            client.run(archive_mean.marivue.close_kept)
        times = [time.perf_counter()]
        for _ in range(2):
            result = archive_mean.archive_mean(paths, chunk_rows=512)
            times.append(time.perf_counter())
        archive_mean.write(result, sys.argv[0] + ".nc")
        times.append(time.perf_counter())
    fresh, warm, write = (b - a for a, b in zip(times, times[1:]))
    print(f"{fresh:.6f} {warm:.6f} {write:.6f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
"""

# The same blocks on plain worker processes, with no cluster around them
# and no results sent back: the speed-up that the machine itself allows
# the blocks' work. Pools of 1 and of 2 processes take turns; each prints
# its median.
POOL_SNIPPET = """
import multiprocessing, statistics, sys, time
sys.path.insert(0, sys.argv[1])
import archive_mean
paths, runs = sys.argv[3:], int(sys.argv[2])
def block(first):
    archive_mean.block_mean_and_count(paths, None, first, 512, 2048)
if __name__ == "__main__":
    pools = {n: multiprocessing.get_context("fork").Pool(n) for n in (1, 2)}
    times = {n: [] for n in pools}
    for pool in pools.values():
        pool.map(block, [0, 512], chunksize=1)
    for _ in range(runs):
        for n, pool in pools.items():
            begin = time.perf_counter()
            pool.map(block, range(0, 2048, 512), chunksize=1)
            times[n].append(time.perf_counter() - begin)
    print(*(f"{statistics.median(times[n]):.6f}" for n in pools))
"""


# Peak resident KiB of a process that opens the dataset through xarray and
# takes 4 values by one kind of selection.
SELECTION_SNIPPET = """
import resource, sys
import xarray as xr
data = xr.open_dataset(sys.argv[1], engine="marivue")["avhrr_ch4"]
corners = [0, data.shape[0] - 1]
selections = {
    "slice": lambda: data[:2, :2],
    "points": lambda: data.isel(rows=corners, columns=corners),
    "pointwise": lambda: data.isel(rows=xr.DataArray(corners * 2), columns=xr.DataArray(corners * 2)),
    "strided": lambda: data[::4096, ::4096],
}
selections[sys.argv[2]]().values
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
SELECTIONS = ("slice", "points", "pointwise", "strided")


def python_env(build):
    env = dict(os.environ, PYTHONPATH=str(build / "python"), PYTHONDONTWRITEBYTECODE="1")
    env.pop("MARIVUE_LIBRARY", None)
    return env


def run_python(build, snippet, *args, cwd=None):
    script = Path(cwd) / "snippet.py"
    script.write_text(snippet)
    out = subprocess.run([PYTHON, str(script), *map(str, args)], env=python_env(build),
                         capture_output=True, text=True, check=True, cwd=cwd)
    return out.stdout.split()


def warm(path):
    with open(path, "rb") as stream:
        while stream.read(1 << 24):
            pass


def whole_read(build, folder, runs):
    subprocess.run([str(build / "bench" / "make_bench_data"), str(folder), "8192", "8192"],
                   check=True)
    for name in ("vis_8192x8192.plain", "vis_8192x8192.packed"):
        (folder / name).unlink()
    rows = []
    for label, name in (("plain", "ir_8192x8192.plain"), ("compressed", "ir_8192x8192.packed")):
        path = folder / name
        warm(path)
        c_times, py_times = [], []
        for _ in range(runs):
            c_times.append(float(subprocess.run([str(build / "python" / "read_floor"), str(path)],
                                                capture_output=True, text=True,
                                                check=True).stdout))
            py_times.append(float(run_python(build, READ_SNIPPET, path, cwd=folder)[0]))
        rows.append((label, statistics.median(c_times), statistics.median(py_times)))
        if label == "plain":
            peaks = {kind: statistics.median(int(run_python(build, SELECTION_SNIPPET, path, kind,
                                                            cwd=folder)[0]) for _ in range(runs))
                     for kind in SELECTIONS}
        path.unlink()
    return rows, peaks


def make_archive(build, folder, scenes):
    subprocess.run([str(build / "bench" / "make_bench_data"), str(folder), "2048", "2048"],
                   check=True)
    source = folder / "ir_2048x2048.plain"
    archive = folder / "archive"
    archive.mkdir()
    paths = []
    for i in range(scenes):
        path = archive / f"scene_{i:03d}.mvd"
        shutil.copyfile(source, path)
        with open(path, "r+b") as stream:  # orbit_start_day, so that the times differ
            stream.seek(114)
            stream.write((1 + i % 365).to_bytes(2, "big"))
        warm(path)
        paths.append(path)
    return paths


def archive_run(build, folder, workers, paths):
    """(seconds of the mean on a fresh cluster, of the mean again, of the
    write; peak KiB of this process)"""
    fresh, warm, write, peak_kib = run_python(build, ARCHIVE_SNIPPET,
                                              ROOT / "python" / "examples", workers, *paths,
                                              cwd=folder)
    return float(fresh), float(warm), float(write), int(peak_kib)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scenes", type=int, default=64)
    args = parser.parse_args()
    build = args.build.resolve()
    folder = Path(tempfile.mkdtemp(prefix="marivue-bench-"))
    try:
        print("whole 8192 x 8192 read into numpy (median of %d, seconds)" % args.runs)
        reads, peaks = whole_read(build, folder, args.runs)
        for label, c_time, py_time in reads:
            print(f"  {label:10s} C library {c_time:8.3f}   package {py_time:8.3f}   "
                  f"ratio {py_time / c_time:.3f}   (target <= 1.15)")
        print("peak memory of a process selecting 4 values of the plain 8192 x 8192 dataset "
              "(median of %d)" % args.runs)
        for kind in SELECTIONS:
            print(f"  {kind:10s} {peaks[kind] / 1024:8.1f} MiB   ratio to the 2 x 2 slice "
                  f"{peaks[kind] / peaks['slice']:.3f}")

        paths = make_archive(build, folder, args.scenes)
        print(f"archive mean, {len(paths)} x 2048 x 2048, chunks of 512 rows "
              f"(median of {args.runs}, seconds)")
        one, two = [], []
        for _ in range(args.runs):
            one.append(archive_run(build, folder, 1, paths))
            two.append(archive_run(build, folder, 2, paths))
        for label, part in (("fresh cluster", lambda run: run[0]),
                            ("warm cluster", lambda run: run[1]),
                            ("fresh + write", lambda run: run[0] + run[2])):
            t1 = statistics.median(map(part, one))
            t2 = statistics.median(map(part, two))
            # Each 2-worker run follows its 1-worker run: their ratios show
            # how far the machine's speed moved between runs.
            paired = [part(a) / part(b) for a, b in zip(one, two)]
            print(f"  {label:14s} 1 worker {t1:7.3f}   2 workers {t2:7.3f}   speed-up {t1 / t2:.3f}"
                  f"   (paired runs {min(paired):.2f} to {max(paired):.2f})"
                  + ("   target >= 1.6" if label != "fresh + write" else
                     f"   the write alone: {statistics.median(run[2] for run in one + two):.3f}"))
        p1, p2 = map(float, run_python(build, POOL_SNIPPET, ROOT / "python" / "examples",
                                       args.runs, *paths, cwd=folder))
        print(f"  {'plain pool':14s} 1 process {p1:6.3f}   2 processes {p2:6.3f}  speed-up {p1 / p2:.3f}"
              "   (the blocks' work alone: what the machine allows)")

        quarter = paths[:max(1, len(paths) // 4)]
        small = archive_run(build, folder, 0, quarter)[3]
        large = archive_run(build, folder, 0, paths)[3]
        chunk_mib = 512 * 2048 * 4 / 2 ** 20
        archive_mib = len(paths) * 2048 * 2048 * 4 / 2 ** 20
        print(f"peak memory of the archive mean in one process (dask threads, "
              f"chunk {chunk_mib:.0f} MiB of floats)")
        print(f"  {len(quarter)} scenes {small / 1024:8.1f} MiB   {len(paths)} scenes "
              f"{large / 1024:8.1f} MiB   ratio {large / small:.3f}   "
              f"(the {len(paths)} scenes hold {archive_mib:.0f} MiB of floats)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
