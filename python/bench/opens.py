#!/usr/bin/env python3
"""Opening archives through the xarray engine, beside the netCDF4 engine
on the same scenes' mv2cdf conversions, printed as figures and ratios.

    python3 python/bench/opens.py [--build BUILD_DIR] [--runs N] [--workers N]

1. open_dataset (and close) of one small scene (300 x 400): the engine
   against the netCDF4 engine on its conversion. Target <= 2.
2. open_mfdataset of 400 small scenes (combine="nested", concat_dim=
   "time": the conversions have no time to combine by), serial and
   parallel=True: the engine against the netCDF4 engine on the
   conversions. Target <= 1.
   marivue.open_archive of 10,000 scenes, per scene, against the engine's
   open_mfdataset of 400 per scene. Target >= 10 x faster.
3. marivue.open and close of 1,000 scenes on 15 threads against one
   thread. Target: 15 threads take no longer (ratio <= 1).
4. .compute() of 48 scenes of 2048 x 2048 in chunks of 512 rows
   (open_mfdataset), dask's threaded scheduler with --workers threads (4
   by default: the machine is shared) against its synchronous one. Target
   >= 2.5 x faster. Then the mean over time of the same, beside it.

Scenes are made from the sample generator's plain infrared scene (times
differing by a minute each) in a temporary folder that is removed at the
end. Runs alternate between the compared sides and each figure is the
median of --runs; the page cache is warm for all of them.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
# Header words that the generated scenes change: big-endian 16-bit words.
ROWS, COLUMNS, ORBIT_START_DAY, ORBIT_START_HOUR_MINUTE = 34, 36, 114, 118


def set_word(stream, offset, value):
    stream.seek(offset)
    stream.write(int(value).to_bytes(2, "big", signed=value < 0))


def scene_copies(source, folder, count, prefix="scene"):
    """count copies of source, each a minute after the one before."""
    folder.mkdir(parents=True, exist_ok=True)
    data = source.read_bytes()
    paths = []
    for number in range(count):
        path = folder / f"{prefix}_{number:05d}.mvd"
        path.write_bytes(data)
        day, minute = 1 + number // 1440, number % 1440
        with open(path, "r+b") as stream:
            set_word(stream, ORBIT_START_DAY, day)
            set_word(stream, ORBIT_START_HOUR_MINUTE, (minute // 60) * 100 + minute % 60)
        paths.append(path)
    return paths


def large_scene(source, path, size, seed):
    """A plain scene of size x size pixels with the source's header."""
    header = bytearray(source.read_bytes()[:136])
    header[ROWS:ROWS + 2] = size.to_bytes(2, "big")
    header[COLUMNS:COLUMNS + 2] = size.to_bytes(2, "big")
    rng = np.random.default_rng(seed)
    words = ((rng.integers(200, 1800, (size, size), dtype=np.uint16) << 4)
             | rng.integers(0, 16, (size, size), dtype=np.uint16)).astype(">u2")
    with open(path, "wb") as stream:
        stream.write(bytes(header) + bytes(size * 2 - len(header)))
        stream.write(words.tobytes())


def median_time(function, runs):
    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        function()
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def alternate(functions, runs):
    """The median time of each function, their runs taken in turn."""
    times = [[] for _ in functions]
    for _ in range(runs):
        for slot, function in enumerate(functions):
            begin = time.perf_counter()
            function()
            times[slot].append(time.perf_counter() - begin)
    return [statistics.median(t) for t in times]


def row(label, ours, theirs, unit="ms", scale=1e3, target=""):
    print(f"  {label:<46} {ours * scale:10.3f} {theirs * scale:10.3f} {unit}   "
          f"ratio {ours / theirs:5.2f}  {target}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workers", type=int, default=4)
    options = parser.parse_args(argv)
    build = options.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import dask
    import xarray as xr
    import marivue

    folder = Path(tempfile.mkdtemp(prefix="marivue-opens-"))
    try:
        samples = folder / "samples"
        subprocess.run([str(build / "samples" / "make_samples"), str(samples)], check=True,
                       stdout=subprocess.DEVNULL)
        source = samples / "gulf_stream_ir_plain.mvd"
        small = scene_copies(source, folder / "small", 400)
        converted = []
        for path in small:
            target = path.with_suffix(".nc")
            subprocess.run([str(build / "converter" / "mv2cdf"), str(path), str(target)], check=True)
            converted.append(target)
        print(f"marivue {marivue.__version__}, xarray {xr.__version__}, dask {dask.__version__}; "
              f"median of {options.runs} runs")
        print(f"  {'':<46} {'marivue':>10} {'netCDF4':>10}")

        # 1. One small scene.
        repeat = 200

        def one_open(path, engine):
            def run():
                for _ in range(repeat):
                    xr.open_dataset(path, engine=engine).close()
            return run
        ours, theirs = alternate([one_open(small[0], "marivue"), one_open(converted[0], "netcdf4")],
                                 options.runs)
        row("open_dataset + close, one small scene", ours / repeat, theirs / repeat,
            target="target <= 2")

        # 2. 400 scenes, then 10,000 through the archive opener.
        for parallel in (False, True):
            def mf(paths, engine):
                def run():
                    # Nested: the conversions have no time to combine by.
                    xr.open_mfdataset(paths, engine=engine, parallel=parallel, combine="nested",
                                      concat_dim="time").close()
                return run
            try:
                ours, theirs = alternate([mf(small, "marivue"), mf(converted, "netcdf4")],
                                         options.runs)
            except RuntimeError as error:
                if not parallel:
                    raise
                # The netCDF4 engine on threads fails now and then here
                # ("NetCDF: Not a valid ID"): the other figures still count.
                print(f"  open_mfdataset of 400 scenes, parallel: failed ({error})")
                continue
            row(f"open_mfdataset of 400 scenes{', parallel' if parallel else ''}", ours, theirs,
                unit="s ", scale=1, target="target <= 1")
            if not parallel:
                mf_per_scene = ours / len(small)
        # The recipe that skips comparing what the scenes share.

        def minimal(paths, engine):
            def run():
                xr.open_mfdataset(paths, engine=engine, combine="nested", concat_dim="time",
                                  data_vars="minimal", coords="minimal", compat="override").close()
            return run
        ours, theirs = alternate([minimal(small, "marivue"), minimal(converted, "netcdf4")],
                                 options.runs)
        row("open_mfdataset of 400, minimal/override", ours, theirs, unit="s ", scale=1)
        many = scene_copies(source, folder / "many", 10000)

        def archive():
            marivue.open_archive(many, progress=False).close()
        per_scene = median_time(archive, max(1, options.runs // 2)) / len(many)
        print(f"  {'open_archive of 10,000 scenes, per scene':<46} {per_scene * 1e3:10.3f} "
              f"{'':>10} ms   open_mfdataset/open_archive per scene "
              f"{mf_per_scene / per_scene:5.1f}  target >= 10")
        shutil.rmtree(folder / "many")

        # 3. Opens on threads.
        thousand = (small * 3)[:1000]

        def opens(threads):
            def run():
                chunks = [thousand[i::threads] for i in range(threads)]
                workers = [threading.Thread(target=lambda part=part: [
                    marivue.open(path).close() for path in part]) for part in chunks]
                for worker in workers:
                    worker.start()
                for worker in workers:
                    worker.join()
            return run
        fifteen, one = alternate([opens(15), opens(1)], options.runs)
        print(f"  {'marivue.open + close of 1,000 scenes':<46} {'1 thread':>10} {'15':>10}")
        print(f"  {'':<46} {one:10.3f} {fifteen:10.3f} s    ratio {fifteen / one:5.2f}  "
              f"target <= 1")

        # 4. dask's threads against its synchronous scheduler.
        large_folder = folder / "large"
        large_folder.mkdir()
        large_large = large_folder / "base.mvd"
        large_scene(source, large_large, 2048, 0)
        large = scene_copies(large_large, large_folder, 48)
        large_large.unlink()
        for path in large:
            with open(path, "rb") as stream:
                while stream.read(1 << 24):
                    pass

        def read(scheduler, mean=False):
            def run():
                with xr.open_mfdataset(large, chunks={"rows": 512}) as ds:
                    data = ds["avhrr_ch4"].mean("time") if mean else ds["avhrr_ch4"]
                    data.compute(scheduler=scheduler, num_workers=options.workers)
            return run
        threaded, synchronous = alternate([read("threads"), read("synchronous")], options.runs)
        print(f"  {'.compute() of 48 scenes of 2048 x 2048, chunks 512':<46} {'sync':>10} "
              f"{f'{options.workers} threads':>10}")
        print(f"  {'':<46} {synchronous:10.3f} {threaded:10.3f} s    speed-up "
              f"{synchronous / threaded:5.2f}  target >= 2.5")
        threaded, synchronous = alternate([read("threads", True), read("synchronous", True)],
                                          options.runs)
        print(f"  {'the mean over time of the same':<46} {synchronous:10.3f} {threaded:10.3f} s    "
              f"speed-up {synchronous / threaded:5.2f}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
