#!/usr/bin/env python3
"""The marivue command's speed, as figures and ratios.

    python3 python/bench/archive_bench.py [--build BUILD_DIR] [--scenes N] [--size N] [--runs N]

Scenes catalogued per second, and conversion throughput to netCDF-4, Zarr
and COG, on 1, 4 and all cores (--workers), each as a ratio to the floor:
a plain loop in one thread over the library's reads of the same scenes
(marivue.open and a whole read of every variable, what a conversion must
read at the least). A ratio below 1 is faster than that loop. The scenes
are N copies (default 32) of a SIZE x SIZE infrared dataset (default
1024, plain and compressed in turn) written by make_bench_data, with their
orbit days moved apart. Every figure is the median of RUNS runs (default
3) into a fresh output folder; the page cache is warm for all.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--scenes", type=int, default=32)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    subprocess.run(["cmake", "--build", str(build), "--target", "make_bench_data", "python_package_data"],
                   check=True, stdout=subprocess.DEVNULL)
    import marivue
    from marivue import catalog, convert

    cores = os.cpu_count() or 1
    counts = sorted({1, min(4, cores), cores})
    with tempfile.TemporaryDirectory(prefix="marivue-archive-bench-") as scratch:
        scratch = Path(scratch)
        subprocess.run([str(build / "bench" / "make_bench_data"), str(scratch), str(args.size),
                        str(args.size)], check=True, stdout=subprocess.DEVNULL)
        archive = scratch / "archive"
        archive.mkdir()
        stem = f"ir_{args.size}x{args.size}"
        for i in range(args.scenes):
            source = scratch / (f"{stem}.plain" if i % 2 == 0 else f"{stem}.packed")
            target = archive / f"scene_{i:03d}.mvd"
            shutil.copyfile(source, target)
            with open(target, "r+b") as stream:  # orbit_start_day
                stream.seek(114)
                stream.write((1 + i % 365).to_bytes(2, "big"))
        paths = sorted(str(p) for p in archive.iterdir())
        pixels = args.scenes * args.size * args.size

        def floor():
            for path in paths:
                with marivue.open(path) as ds:
                    for name in ds.variables:
                        ds.read(name)

        def timed(function):
            times = []
            for _ in range(args.runs):
                start = time.perf_counter()
                function()
                times.append(time.perf_counter() - start)
            return statistics.median(times)

        floor()  # warm the page cache
        floor_s = timed(floor)
        print(f"{args.scenes} scenes of {args.size} x {args.size} (plain and compressed), {cores} cores")
        print(f"floor: one-thread loop of the library's reads  {floor_s:8.3f} s  "
              f"{args.scenes / floor_s:8.1f} scenes/s  {pixels / floor_s / 1e6:8.1f} Mpixel/s")
        print(f"{'work':<10} {'workers':>7} {'s':>8} {'scenes/s':>9} {'Mpixel/s':>9} {'ratio to floor':>15}")

        def output():
            return tempfile.mkdtemp(dir=scratch, prefix="out-")

        for workers in counts:
            def run_catalog():
                report = catalog.write(archive, output(), workers=workers)
                assert not report.skipped, report.skipped
            s = timed(run_catalog)
            print(f"{'catalog':<10} {workers:>7} {s:8.3f} {args.scenes / s:9.1f} {pixels / s / 1e6:9.1f} "
                  f"{s / floor_s:15.2f}")
        for to in convert.FORMATS:
            for workers in counts:
                def run_convert():
                    report = convert.convert(archive, output(), to, workers=workers)
                    assert not report.skipped, report.skipped
                s = timed(run_convert)
                print(f"{to:<10} {workers:>7} {s:8.3f} {args.scenes / s:9.1f} {pixels / s / 1e6:9.1f} "
                      f"{s / floor_s:15.2f}")


if __name__ == "__main__":
    main()
