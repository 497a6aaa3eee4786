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

import numpy as np
import xarray as xr


def dataset_paths(inputs):
    paths = []
    for item in inputs:
        if os.path.isdir(item):
            paths.extend(sorted(glob.glob(os.path.join(item, "*.mvd"))))
        else:
            paths.append(item)
    return paths


def archive_mean(paths, variable=None, chunk_rows=512):
    """The lazy result: "mean" (float32) and "count" (int32) per pixel.
    Each dask task reads `chunk_rows` rows of one scene, so memory follows
    the chunk size and not the number of scenes."""
    archive = xr.open_mfdataset(paths, engine="marivue", combine="nested", concat_dim="time",
                                parallel=True, chunks={"rows": chunk_rows})
    variable = variable or next(name for name in archive.data_vars if name != "graphics")
    data = archive[variable]
    result = xr.Dataset({
        # Summed in double precision, so that many scenes lose no digits.
        "mean": data.astype(np.float64).mean("time", skipna=True).astype(np.float32),
        "count": data.count("time").astype(np.int32),
    })
    result["mean"].attrs = {k: data.attrs[k] for k in ("units", "long_name") if k in data.attrs}
    result["mean"].attrs["long_name"] = f"mean of {data.attrs.get('long_name', variable)}"
    result["count"].attrs = {"long_name": f"number of valid {variable} values", "units": "1"}
    result.attrs = {
        "Conventions": "CF-1.8",
        "source_variable": variable,
        "scenes": np.int32(len(paths)),
        "time_coverage_start": str(archive["time"].values.min()),
        "time_coverage_end": str(archive["time"].values.max()),
    }
    return result, archive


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
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


def compute_and_write(paths, output, variable=None, chunk_rows=512):
    result, archive = archive_mean(paths, variable, chunk_rows)
    with archive:
        # Computed chunk by chunk where the client sends it, gathered here
        # (the result is one scene's size), then written.
        write(result.compute(), output)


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
