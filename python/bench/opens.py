#!/usr/bin/env python3
"""Opening archives through the xarray engine, beside the netCDF4 engine
on the same scenes' mv2cdf conversions, printed as figures and ratios.

    python3 python/bench/opens.py [--build BUILD_DIR] [--runs N] [--workers N]

1. open_dataset (and close) of one small scene (300 x 400): the engine
   against the netCDF4 engine on its conversion. Target <= 2.
2. open_mfdataset of 400 small scenes (combine="nested", concat_dim=
   "time": the conversions have no time to combine by), serial and
   parallel=True: the engine against the netCDF4 engine on the
   conversions. Target <= 1. Beside it, the netCDF4 engine on files of the
   engine's own data model (each view written by to_netcdf: the same
   coordinates of place and of each scene), where the conversions hold
   only the two image variables.
   marivue.open_archive of 10,000 scenes, per scene, against the engine's
   open_mfdataset of 400 per scene. Target >= 10 x faster.
3. marivue.open and close of 1,000 scenes on 15 threads against one
   thread. Target: 15 threads take no longer (ratio <= 1).
   Beside it, the same 1,000 turns of pure Python work (a loop of the
   time of one open): what 15 threads cost any work that holds the GIL.
4. .compute() of 48 scenes of 2048 x 2048 in chunks of 512 rows
   (open_mfdataset, opened before the clock starts), dask's threaded
   scheduler with its default number of threads (one a core) and with
   --workers threads (4 by default) against its synchronous one. Target
   >= 2.5 x faster. Beside it, the same .compute() of blocks that numpy
   makes without a file (each 512 x 2048 words looked up in a table):
   what the machine allows such a compute. Then the mean over time.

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
ROWS, COLUMNS, ORBIT_START_DAY, ORBIT_START_HOUR_MINUTE, ORBIT_END_DAY = 34, 36, 114, 118, 126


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
            # The orbit ends the next day, as a real one would within hours.
            set_word(stream, ORBIT_END_DAY, day + 1)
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


def on_threads(items, threads, work):
    """A function that calls work(item) for every item, the items dealt
    out to `threads` threads."""
    def run():
        workers = [threading.Thread(target=lambda part=part: [work(item) for item in part])
                   for part in (items[first::threads] for first in range(threads))]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    return run


def spin(turns):
    total = 0
    for number in range(turns):
        total += number
    return total


def loop_time(turns):
    """Seconds a turn of spin's loop takes."""
    begin = time.perf_counter()
    for _ in range(20):
        spin(turns)
    return (time.perf_counter() - begin) / 20 / turns


def numpy_blocks(count, size, rows):
    """A dask array of count x size x size floats in blocks of `rows` rows,
    each looked up by numpy in a table from its own 16-bit words: the
    engine's bytes and a calibration's work, with no file."""
    import dask
    import dask.array as da
    table = np.linspace(-60, 60, 1 << 16, dtype=np.float32)
    words = np.random.default_rng(1).integers(0, 1 << 16, (rows, size), dtype=np.uint16)
    stored = words.astype(">u2").tobytes()

    def block(number):
        words = np.frombuffer(stored, ">u2").astype(np.uint16).reshape(rows, size)
        return np.take(table, words)[None]
    scenes = [da.concatenate([da.from_delayed(dask.delayed(block)(scene * size + first),
                                              (1, rows, size), np.float32)
                              for first in range(0, size, rows)], axis=1)
              for scene in range(count)]
    return da.concatenate(scenes, axis=0)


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
        def mf(paths, engine):
            def run():
                xr.open_mfdataset(paths, engine=engine, combine="nested", concat_dim="time").close()
            return run

        # The recipe that skips comparing what the scenes share.

        def minimal(paths, engine):
            def run():
                xr.open_mfdataset(paths, engine=engine, combine="nested", concat_dim="time",
                                  data_vars="minimal", coords="minimal", compat="override").close()
            return run
        ours, theirs = alternate([minimal(small, "marivue"), minimal(converted, "netcdf4")],
                                 options.runs)
        row("open_mfdataset of 400, minimal/override", ours, theirs, unit="s ", scale=1)
        same_model = []
        for path in small:
            target = path.with_name(path.stem + "_view.nc")
            with xr.open_dataset(path, engine="marivue") as view:
                view.to_netcdf(target, format="NETCDF3_64BIT")
            same_model.append(target)
        ours, theirs = alternate([mf(small, "marivue"), mf(same_model, "netcdf4")],
                                 options.runs)
        row("the same model in netCDF: open_mfdataset of 400", ours, theirs, unit="s ", scale=1)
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
            return on_threads(thousand, threads, lambda path: marivue.open(path).close())
        fifteen, one = alternate([opens(15), opens(1)], options.runs)
        print(f"  {'marivue.open + close of 1,000 scenes':<46} {'1 thread':>10} {'15':>10}")
        print(f"  {'':<46} {one:10.3f} {fifteen:10.3f} s    ratio {fifteen / one:5.2f}  "
              f"target <= 1")
        # As long a turn of pure Python as one open, on the same threads.
        turns = max(1, int(one / len(thousand) / loop_time(1000)))

        def python_work(threads):
            return on_threads(thousand, threads, lambda _: spin(turns))
        fifteen, one = alternate([python_work(15), python_work(1)], options.runs)
        print(f"  {'the same turns of pure Python (the GIL)':<46} {one:10.3f} {fifteen:10.3f} s    "
              f"ratio {fifteen / one:5.2f}")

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

        stack = xr.open_mfdataset(large, chunks={"rows": 512})
        floor = numpy_blocks(len(large), 2048, 512)

        def compute(data, scheduler, workers=None):
            def run():
                data.compute(scheduler=scheduler, num_workers=workers)
            return run
        cores = os.cpu_count()
        for label, data, target in (
                (".compute() of 48 scenes of 2048 x 2048, chunks 512", stack["avhrr_ch4"].data,
                 "target >= 2.5"),
                ("the same blocks made by numpy, no file", floor, ""),
                ("the mean over time of the 48 scenes", stack["avhrr_ch4"].mean("time").data, "")):
            synchronous, all_cores, some = alternate(
                [compute(data, "synchronous"), compute(data, "threads"),
                 compute(data, "threads", options.workers)], options.runs)
            print(f"  {label:<46} {'sync':>10} {f'{cores} threads':>10} "
                  f"{f'{options.workers} threads':>10}")
            print(f"  {'':<46} {synchronous:10.3f} {all_cores:10.3f} {some:10.3f} s    speed-up "
                  f"{synchronous / all_cores:5.2f} {synchronous / some:5.2f}  {target}")
        stack.close()
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
