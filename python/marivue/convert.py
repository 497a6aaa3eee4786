"""Conversion of an archive's scenes to the formats other tools read.

    marivue.convert.convert("archive/", "out/", "netcdf")

netcdf: one CF-1.8 netCDF-4 file per scene, <name>.nc: the data variable
    and "graphics" on (time, rows, columns), compressed (deflate 4 with
    shuffle) in chunks of 1 x 256 x 256; time in milliseconds since 1970;
    for mercator and linear scenes the projected coordinates "rows" and
    "columns", latitude(rows) and longitude(columns), and the grid mapping
    "spatial_ref" with its WKT, which gdalinfo and xarray read. Bad pixels
    hold -999.0, the _FillValue.
zarr: one store per grid (same projection, extent, size and variable),
    <variable>_<projection>_<rows>x<columns>_<hash>.zarr, with the scenes
    along time in time order and the same CF metadata. Chunks are
    1 x 256 x 256: a map reads the chunks of one scene, a time series of a
    256-pixel square one chunk per scene, and an appended scene writes only
    chunks of its own. A later run appends the scenes that the store does
    not hold (its attribute marivue_sources lists the files it holds);
    these go after the others, so that time stays in order only when new
    scenes are newer. A failed append shrinks the store back.
cog: one Cloud-Optimized GeoTIFF per scene and variable,
    <name>.<variable>.tif, deflate-compressed in 256-pixel blocks, with
    overviews down to a block; the data variable's nodata is -999.0, which
    GDAL's averaging of the overviews leaves out; graphics take the
    nearest pixel.

Every value written is the library's, bit for bit. Scenes are converted
in parallel on dask: threads in this process by default, or the workers
of a dask.distributed scheduler. Each output file or store is written
under a hidden name and renamed into place when whole; an output that
exists and is newer than its scene is left as it is.
"""
import hashlib
import json
import os
import shutil
import threading

import numpy as np

from . import _scenes
from ._library import MarivueError
from ._scenes import Skipped

BAD_VALUE = np.float32(-999.0)
CHUNK = 256
FORMATS = ("netcdf", "zarr", "cog")
GRAPHICS_ATTRS = {
    "long_name": "graphics planes",
    "flag_masks": np.array([1, 2, 4, 8], dtype=np.uint8),
    "flag_meanings": "graphics_plane_1 graphics_plane_2 graphics_plane_3 graphics_plane_4",
}


class Report:
    def __init__(self):
        self.converted, self.unchanged, self.outputs = [], [], []
        self.skipped = []  # (path, reason)

    @property
    def failed(self):
        return bool(self.skipped)


# --- One scene as a CF dataset -----------------------------------------------

def read_scene(scene):
    """{variable: array} of a Scene: the library's values."""
    from .dataset import Dataset
    with Dataset(scene.path, attributes=False) as dataset:
        return {name: dataset.read(name) for name in dataset.variables}


def cf_dataset(scene, arrays):
    """An xarray.Dataset of a Scene in CF-1.8 terms, holding `arrays`
    unchanged (bad pixels -999.0, the encoded _FillValue)."""
    import xarray as xr

    from .geolocation import GRID_MAPPING, grid_variables
    seconds, milliseconds = scene.start
    instant = np.datetime64(seconds * 1000 + milliseconds, "ms").astype("datetime64[ns]")
    time = xr.Variable(("time",), np.array([instant]),
                       {"standard_name": "time", "long_name": "orbit start", "axis": "T"})
    variables = {"time": time}
    dims = ("time", "rows", "columns")
    q = scene.quantity
    attrs = {"long_name": q["long_name"], "units": q["units"]}
    if q.get("standard_name"):
        attrs["standard_name"] = q["standard_name"]
    data = arrays[scene.variable]
    variables[scene.variable] = xr.Variable(dims, data[np.newaxis], attrs)
    if data.dtype == np.float32:
        variables[scene.variable].encoding["_FillValue"] = BAD_VALUE
    else:
        variables[scene.variable].encoding["_FillValue"] = None
    if "graphics" in arrays:
        variables["graphics"] = xr.Variable(dims, arrays["graphics"][np.newaxis], dict(GRAPHICS_ATTRS))
        variables["graphics"].encoding["_FillValue"] = None
    geo = scene.geolocation
    if geo is not None:
        variables.update(grid_variables(geo))
        # GDAL's own spelling of the transform, which it reads first.
        variables[GRID_MAPPING].attrs["GeoTransform"] = " ".join(repr(v) for v in geo.geotransform)
        for name in (scene.variable, "graphics"):
            if name in variables:
                variables[name].attrs["grid_mapping"] = GRID_MAPPING
        coords = ["time", "rows", "columns", "latitude", "longitude", GRID_MAPPING]
    else:
        coords = ["time"]
    a = scene.attributes
    attributes = {
        "Conventions": "CF-1.8",
        "title": f"{scene.kind} scene {os.path.basename(scene.path)}",
        "source": f"{a.get('satellite_id', 'undefined')} {a.get('data_set_type', '')}".strip(),
        "platform": a.get("satellite_id", "undefined"),
        "projection_type": str(a.get("projection_type")),
        "history": f"converted by marivue from {os.path.basename(scene.path)}",
    }
    from .catalog import _iso
    attributes["time_coverage_start"] = _iso(scene.start)
    if scene.end is not None:
        attributes["time_coverage_end"] = _iso(scene.end)
    ds = xr.Dataset({k: v for k, v in variables.items() if k not in coords},
                    coords={k: variables[k] for k in coords}, attrs=attributes)
    return ds


def _chunks(scene):
    return (1, min(CHUNK, scene.rows), min(CHUNK, scene.columns))


def _encoding(ds, scene, zarr=False):
    encoding = {}
    for name, variable in ds.data_vars.items():
        if variable.dims != ("time", "rows", "columns"):
            continue
        if zarr:
            # Given in the variable's encoding: the encoding argument of
            # to_zarr would replace its _FillValue.
            variable.encoding["chunks"] = _chunks(scene)
            continue
        else:
            e = {"_FillValue": variable.encoding.get("_FillValue"), "zlib": True, "complevel": 4,
                 "shuffle": True, "chunksizes": _chunks(scene)}
        encoding[name] = e
    for name in ("rows", "columns", "latitude", "longitude"):
        if name in ds.variables:
            encoding[name] = {"_FillValue": None}
    for name in ds.data_vars:
        if "grid_mapping" in ds[name].attrs:
            # Not the grid mapping, which xarray would add as a coordinate.
            ds[name].encoding["coordinates"] = "latitude longitude"
    encoding["time"] = {"units": "milliseconds since 1970-01-01 00:00:00", "dtype": "int64",
                        "calendar": "standard"}
    return encoding


def _temporary(path):
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.{os.getpid()}.{os.urandom(4).hex()}.tmp")


def _up_to_date(output, source):
    try:
        return os.stat(output).st_mtime_ns >= os.stat(source).st_mtime_ns
    except OSError:
        return False


def _stem(path, root):
    return os.path.splitext(os.path.relpath(path, root))[0].replace(os.sep, "-")


# --- netCDF --------------------------------------------------------------------

def to_netcdf(path, target):
    """Converts the scene at `path` to the netCDF-4 file `target`."""
    scene = _scenes.describe(path)
    ds = cf_dataset(scene, read_scene(scene))
    temporary = _temporary(target)
    try:
        with _HDF5:
            ds.to_netcdf(temporary, format="NETCDF4", engine="netcdf4", encoding=_encoding(ds, scene))
        os.replace(temporary, target)
    except BaseException:
        _remove(temporary)
        raise
    return [target]


# Debian's HDF5 is built without thread safety: netCDF-4 files are written
# one at a time in a process, while the reads of other scenes go on.
_HDF5 = threading.Lock()


# --- Cloud-Optimized GeoTIFF ------------------------------------------------

def to_cog(path, target_stem):
    """Converts the scene at `path` to <target_stem>.<variable>.tif, one per
    variable; the paths written."""
    from osgeo import gdal
    gdal.UseExceptions()
    scene = _scenes.describe(path)
    arrays = read_scene(scene)
    written = []
    for name, values in arrays.items():
        target = f"{target_stem}.{name}.tif"
        float_data = values.dtype == np.float32
        memory = gdal.GetDriverByName("MEM").Create(
            "", scene.columns, scene.rows, 1, gdal.GDT_Float32 if float_data else gdal.GDT_Byte)
        if scene.geolocation is not None:
            memory.SetGeoTransform(scene.geolocation.geotransform)
            memory.SetProjection(scene.geolocation.crs_wkt)
        band = memory.GetRasterBand(1)
        if float_data:
            band.SetNoDataValue(float(BAD_VALUE))
        band.WriteArray(values)
        band.SetDescription(name)
        memory.SetMetadata({"TIFFTAG_DATETIME": _tiff_time(scene.start),
                            "time_coverage_start": _iso_of(scene.start),
                            "units": scene.quantity["units"] if name == scene.variable else "1"})
        temporary = _temporary(target)
        try:
            gdal.GetDriverByName("COG").CreateCopy(temporary, memory, options=[
                "COMPRESS=DEFLATE", "PREDICTOR=YES", f"BLOCKSIZE={CHUNK}",
                "OVERVIEWS=IGNORE_EXISTING",
                "RESAMPLING=" + ("AVERAGE" if float_data else "NEAREST"),
                "OVERVIEW_RESAMPLING=" + ("AVERAGE" if float_data else "NEAREST")])
            os.replace(temporary, target)
        except BaseException:
            _remove(temporary)
            raise
        written.append(target)
    return written


def _tiff_time(time):
    import datetime
    instant = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=time[0])
    return instant.strftime("%Y:%m:%d %H:%M:%S")


def _iso_of(time):
    from .catalog import _iso
    return _iso(time)


# --- Zarr ----------------------------------------------------------------------

def grid_key(scene):
    """What scenes of one store share."""
    geo = scene.geolocation
    place = (geo.projection, geo.epsg, tuple(round(v, 9) for v in geo.geotransform)) if geo else (
        str(scene.attributes.get("projection_type")), None, None)
    return (scene.variable, scene.rows, scene.columns, scene.has_graphics) + place


def store_name(scene):
    key = grid_key(scene)
    digest = hashlib.sha1(repr(key).encode()).hexdigest()[:8]
    projection = key[4]
    return f"{scene.variable}_{projection}_{scene.rows}x{scene.columns}_{digest}.zarr"


def to_zarr(scenes, target, root):
    """Writes or appends the scenes (of one grid, in time order) to the
    Zarr store `target`, a scene at a time: (the paths appended, [(path,
    reason)] of those that failed). A scene that fails leaves the store
    as it was before it."""
    import zarr
    held = []
    if os.path.exists(target):
        held = json.loads(zarr.open_group(target, mode="r").attrs.get("marivue_sources", "[]"))
    scenes = [s for s in scenes if os.path.relpath(s.path, root) not in held]
    first_new = not os.path.exists(target)
    where = _temporary(target) if first_new else target
    appended, failed = [], []
    try:
        for scene in scenes:
            try:
                ds = cf_dataset(scene, read_scene(scene))
            except (MarivueError, OSError, Skipped) as error:
                failed.append((scene.path, _reason(error)))
                continue
            if not os.path.exists(where):
                ds.to_zarr(where, mode="w-", encoding=_encoding(ds, scene, zarr=True), consolidated=True)
            else:
                length = zarr.open_group(where, mode="r")["time"].shape[0]
                try:
                    ds.drop_vars([v for v in ds.variables if "time" not in ds[v].dims]).to_zarr(
                        where, mode="a", append_dim="time", consolidated=True)
                except Exception as error:
                    _shrink(where, length)
                    failed.append((scene.path, _reason(error)))
                    continue
            held.append(os.path.relpath(scene.path, root))
            group = zarr.open_group(where, mode="r+")
            group.attrs["marivue_sources"] = json.dumps(held)
            zarr.consolidate_metadata(where)
            appended.append(scene.path)
        if first_new and os.path.exists(where):
            os.replace(where, target)
    finally:
        if first_new and os.path.exists(where):
            shutil.rmtree(where, ignore_errors=True)
    return appended, failed


def _reason(error):
    if isinstance(error, MarivueError):
        return str(error.message) + (f" ({error.detail})" if error.detail else "")
    if isinstance(error, OSError):
        return error.strerror or str(error)
    if isinstance(error, Skipped):
        return str(error)
    return f"{type(error).__name__}: {error}"


def _shrink(target, length):
    """Cuts the store's arrays along time back to `length` scenes."""
    import zarr
    group = zarr.open_group(target, mode="r+")
    for name, array in group.arrays():
        dims = array.attrs.get("_ARRAY_DIMENSIONS", [])
        if dims and dims[0] == "time" and array.shape[0] > length:
            array.resize((length,) + array.shape[1:])
    zarr.consolidate_metadata(target)


def _remove(path):
    try:
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


# --- The archive -------------------------------------------------------------

def convert(archive, output, to, workers=None, scheduler=None, progress=None, on_skip=None):
    """Converts the scenes of `archive` into the folder `output` in the
    format `to`; returns a Report."""
    import dask
    if to not in FORMATS:
        raise ValueError(f"format {to!r} is none of {', '.join(FORMATS)}")
    paths = _scenes.find(archive)
    root = _scenes.archive_root(archive, paths)
    output = os.path.abspath(output)
    os.makedirs(output, exist_ok=True)
    report = Report()

    def skip(path, reason):
        report.skipped.append((path, reason))
        if on_skip:
            on_skip(path, reason)

    paths = [p for p in paths if os.path.commonpath([p, output]) != output]
    tasks = []  # (label paths, delayed)
    if to in ("netcdf", "cog"):
        for path in paths:
            stem = os.path.join(output, _stem(path, root))
            if to == "netcdf":
                target = stem + ".nc"
                if _up_to_date(target, path):
                    report.unchanged.append(path)
                    continue
                tasks.append(([path], dask.delayed(_guarded)(to_netcdf, path, target)))
            else:
                tasks.append(([path], dask.delayed(_guarded)(to_cog, path, stem)))
    else:
        # The headers first, to group the scenes by grid; then a task per store.
        grids = {}
        for path in paths:
            try:
                scene = _scenes.describe(path)
            except Skipped as why:
                skip(path, str(why))
                continue
            grids.setdefault(store_name(scene), []).append(scene)
        for name, scenes in sorted(grids.items()):
            scenes.sort(key=lambda s: (s.start, s.path))
            tasks.append(([s.path for s in scenes],
                          dask.delayed(_guarded)(to_zarr, scenes, os.path.join(output, name), root)))

    total = sum(len(p) for p, _ in tasks)
    done = 0
    if progress:
        progress(0, total)
    for labels, (ok, result) in _run(tasks, workers, scheduler):
        if ok:
            if to == "zarr":
                appended, failures = result
                report.converted += appended
                for path, reason in failures:
                    skip(path, reason)
                failed = {p for p, _ in failures}
                report.unchanged += [p for p in labels if p not in appended and p not in failed]
                if appended:
                    report.outputs.append(labels[0])
            else:
                report.converted += labels
                report.outputs += result
        else:
            for path in labels:
                skip(path, result)
        done += len(labels)
        if progress:
            progress(done, total)
    return report


def _guarded(function, *args):
    """(True, result), or (False, reason) for a scene that cannot be
    converted: a worker's failure reaches the report as a line."""
    try:
        return True, function(*args)
    except Exception as error:  # the library's, the system's, or a writer's (netCDF, GDAL, zarr)
        return False, _reason(error)


def _run(tasks, workers, scheduler):
    """Yields (labels, result) as the tasks end: on dask's threads, or on
    the workers of the dask.distributed scheduler at the address given."""
    if not tasks:
        return
    if scheduler:
        from distributed import Client, as_completed
        with Client(scheduler) as client:
            futures = {client.compute(task): labels for labels, task in tasks}
            for future in as_completed(futures):
                yield futures[future], future.result()
        return
    import queue
    import threading

    import dask
    from dask.callbacks import Callback
    labels_of = {task.key: labels for labels, task in tasks}
    ended = queue.Queue()

    class Ended(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            if key in labels_of:
                ended.put((labels_of[key], result))

    failure = []

    def compute():
        try:
            with Ended():
                dask.compute(*(task for _, task in tasks), scheduler="threads",
                             num_workers=workers or os.cpu_count() or 1)
        except BaseException as error:  # noqa: B902 (raised again below)
            failure.append(error)
        ended.put(None)

    thread = threading.Thread(target=compute, name="marivue-convert", daemon=True)
    thread.start()
    while True:
        entry = ended.get()
        if entry is None:
            break
        yield entry
    thread.join()
    if failure:
        raise failure[0]


__all__ = ["convert", "to_netcdf", "to_zarr", "to_cog", "cf_dataset", "Report"]
