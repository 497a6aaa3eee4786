#!/usr/bin/env python3
"""Per-pixel mean and count of valid values over a folder of scenes,
written to netCDF-4 with zlib compression.

    archive_mean.py [--workers N] [--chunk-rows R] [--variable NAME] OUTPUT.nc INPUT...

INPUT is a dataset or a folder of them (*.mvd); all must have the same size
and data variable. With --workers N > 0 the work runs on a dask.distributed
LocalCluster of N single-threaded worker processes; with --scheduler ADDRESS
on an existing cluster; with neither, in this process on dask's threads.
Bad pixels do not count; a pixel never valid has the mean NaN and count 0.
"""
import argparse
import contextlib
import glob
import os
import sys

import dask
import numpy as np
import xarray as xr

import marivue


def dataset_paths(inputs):
    paths = []
    for item in inputs:
        if os.path.isdir(item):
            paths.extend(sorted(glob.glob(os.path.join(item, "*.mvd"))))
        else:
            paths.append(item)
    return paths


def describe(path, variable=None):
    """The data variable of the scene at `path` (its first by default), its
    shape and its quantity (Dataset.quantity)."""
    with marivue.open(path) as ds:
        variable = variable or ds.data_variable
        if variable not in ds.variables:
            raise ValueError(f"{path}: no variable {variable}")
        return variable, ds.variables[variable].shape, ds.quantity(variable)


def scene_times(paths, variable, shape):
    """The orbit start of every scene, each checked to have the variable
    and shape of the first."""
    times = []
    for path in paths:
        with marivue.open(path, attributes=False) as ds:
            if variable not in ds.variables or ds.variables[variable].shape != shape:
                raise ValueError(f"{path}: not a {shape[0]} x {shape[1]} {variable} scene")
            times.append(ds.orbit_start)
    return np.array(times, "datetime64[ns]")


# Rows summed at a time within a block: as many as make the band's arrays
# (window, valid flags, double totals, counts) about 2 MiB together, so
# that they stay in the processor's cache while every scene is added into
# them, rather than streaming through memory once a scene, and the bands
# of two workers stay there together: with bands twice as large, a block
# took 18% longer on each of two workers than on one alone, with these no
# longer.
BAND_BYTES = 2 << 20


def block_mean_and_count(paths, variable, first_row, rows, columns):
    """Mean and count of the valid values of rows first_row.. of every
    scene, summed in double precision (many scenes lose no digits). The
    block is summed a band of rows at a time: each scene's window of the
    band is read into the same buffer and added in place, so that a block
    costs a few arrays of its own size whatever the number of scenes. The
    count comes in the smallest type that holds the number of scenes."""
    mean = np.full((rows, columns), np.nan, np.float32)
    count = np.zeros((rows, columns), np.min_scalar_type(len(paths)))
    pixel_bytes = 4 + 1 + 8 + count.itemsize
    band = max(1, min(rows, BAND_BYTES // (pixel_bytes * max(columns, 1))))
    window = np.empty((band, columns), np.float32)
    valid = np.empty((band, columns), bool)
    total = np.empty((band, columns), np.float64)
    for top in range(0, rows, band):
        n = min(band, rows - top)
        band_total, band_count = total[:n], count[top:top + n]
        band_total.fill(0)
        for path in paths:
            marivue.read_window(path, variable, (first_row + top, 0), (n, columns),
                                out=window[:n])
            np.not_equal(window[:n], marivue.BAD_VALUE, out=valid[:n])
            # Bad values become -0.0 (calibrated values are finite), which
            # adds nothing to any sum: the same totals as an add masked by
            # `valid`, at half its cost.
            np.multiply(window[:n], valid[:n], out=window[:n])
            np.add(band_total, window[:n], out=band_total)
            np.add(band_count, valid[:n], out=band_count)
        np.divide(band_total, band_count, out=mean[top:top + n], where=band_count > 0,
                  casting="unsafe")
    return mean, count


def distributed_client():
    """The current dask.distributed client, or None."""
    try:
        from dask.distributed import default_client
        return default_client()
    except (ImportError, ValueError):  # no distributed, or no client
        return None


def archive_mean(paths, variable=None, chunk_rows=512):
    """"mean" (float32) and "count" (int32) per pixel, computed by a dask
    task per block of `chunk_rows` rows on the current scheduler (a
    distributed client's cluster, else dask's threads). Each task reads its
    rows of every scene itself, so that memory follows the block size and
    not the number of scenes, and only the block's result leaves the
    worker; the blocks are joined here."""
    variable, (rows, columns), kind = describe(paths[0], variable)
    firsts = range(0, rows, chunk_rows)
    tasks = [dask.delayed(block_mean_and_count, pure=False)(
                 paths, variable, first, min(chunk_rows, rows - first), columns)
             for first in firsts]
    # Joined into arrays aligned for huge pages: a fresh scene-sized array
    # costs more in page faults than the copy into it.
    mean = marivue.empty((rows, columns), np.float32)
    count = marivue.empty((rows, columns), np.int32)
    client = distributed_client()
    try:
        if client is None:
            times = scene_times(paths, variable, (rows, columns))
            results = zip(firsts, dask.compute(*tasks))
        else:
            # The scenes are checked while the cluster computes, and each
            # block is fetched and joined as it comes, while the others
            # are still being computed.
            from dask.distributed import as_completed
            futures = client.compute(tasks)
            first_of = {future.key: first for future, first in zip(futures, firsts)}
            times = scene_times(paths, variable, (rows, columns))
            results = ((first_of[future.key], block)
                       for future, block in as_completed(futures, with_results=True))
        for first, (block_mean, block_count) in results:
            mean[first:first + len(block_mean)] = block_mean
            count[first:first + len(block_count)] = block_count
    finally:
        # The reads keep the scenes open for the blocks still to come.
        marivue.close_kept()
        if client is not None:
            client.run(marivue.close_kept)
    units, long_name = kind["units"], kind["long_name"]
    dims = ("rows", "columns")
    result = xr.Dataset({
        "mean": (dims, mean, {"units": units, "long_name": f"mean of {variable} {long_name}"}),
        "count": (dims, count,
                  {"long_name": f"number of valid {variable} values", "units": "1"}),
    })
    result.attrs = {
        "Conventions": "CF-1.8",
        "source_variable": variable,
        "scenes": np.int32(len(paths)),
        "time_coverage_start": str(times.min()),
        "time_coverage_end": str(times.max()),
    }
    return result


def write(result, output):
    encoding = {name: {"zlib": True, "complevel": 4} for name in result.data_vars}
    result.to_netcdf(output, format="NETCDF4", engine="netcdf4", encoding=encoding)


@contextlib.contextmanager
def dask_client(workers=0, scheduler=None):
    """A client of a running scheduler, or of a LocalCluster of `workers`
    single-threaded processes; with neither, no client (dask's threads)."""
    if not workers and not scheduler:
        yield None
        return
    from dask.distributed import Client, LocalCluster
    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    # Between processes of one machine a message is a copy in memory, which
    # compressing would only slow down, and results come straight from the
    # workers rather than through the scheduler: each of these halves the
    # time that the result of 64 scenes of 2048 x 2048 takes to arrive.
    # dask starts its workers with glibc's trim threshold at 64 KiB, which
    # hands freed memory back at once, so that every read's and every
    # sum's buffers are fresh pages again (a block took 40% longer so);
    # these workers keep glibc's own thresholds. And with no dashboard, no
    # work is done for it: the client records no calling code (looking it
    # up scans every loaded module once, 0.06 to 0.1 s of the first
    # computation), and the workers sample no profile of their tasks (100
    # times a second, half of an idle worker's processor time, taken from
    # the tasks when busy).
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    with dask.config.set({"distributed.comm.compression": None,
                          "distributed.nanny.pre-spawn-environ": environ,
                          "distributed.diagnostics.computations.ignore-modules": [".*"],
                          "distributed.worker.profile.enabled": False}), \
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         dashboard_address=None) as cluster, \
            Client(cluster, direct_to_workers=True) as client:
        yield client


def compute_and_write(paths, output, variable=None, chunk_rows=512):
    write(archive_mean(paths, variable, chunk_rows), output)


def run(paths, output, workers=0, scheduler=None, variable=None, chunk_rows=512):
    with dask_client(workers, scheduler):
        compute_and_write(paths, output, variable, chunk_rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("inputs", nargs="+")
    parser.add_argument("--workers", type=int, default=0, help="LocalCluster worker processes")
    parser.add_argument("--scheduler", help="address of a running dask scheduler")
    parser.add_argument("--variable", help="data variable (default: the first)")
    parser.add_argument("--chunk-rows", type=int, default=512)
    args = parser.parse_args(argv)
    paths = dataset_paths(args.inputs)
    if not paths:
        parser.error("no datasets found")
    run(paths, args.output, args.workers, args.scheduler, args.variable, args.chunk_rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
