"""The xarray engine "marivue": xr.open_dataset(path, engine="marivue").

The variables, dimensions and attributes are those of an mv2cdf
conversion, under the same names and with the same values. On top, in
this view only: units, long_name and standard_name as the library gives
them for the kind of data, _FillValue and missing_value (the library's
bad value -999.0, so that bad pixels become NaN), flag_masks and flag_meanings on "graphics", the "time" coordinate
at the orbit start, and the global "Conventions"; place and time from
marivue.geolocation.add_coordinates (latitude, longitude and the grid
mapping of mercator and linear datasets, time to the millisecond, the
orbit's end).

The view has one dimension more than the file, "time", of length one,
whose coordinate is the orbit start, and every data variable and
"graphics" carry it first: (time, rows, columns). Every way of stacking
scenes with xarray (open_mfdataset with its default arguments or with
data_vars="minimal", concat of DataArrays) then keeps every scene, in
time order by default. The dimensions keep the names "rows" and
"columns" of the file and of its mv2cdf conversion: they count image
rows from the north edge, which is not always the y axis of a map
(unmapped and polar datasets have no grid). What differs from scene to
scene beyond the time is a coordinate along "time" too: the orbit end
("orbit_end"), "satellite_id" and "compression_type".

Arrays are lazy and read the file that was opened and described, even
after its path names another file (see _open_files). Indexing reads only
the rows and columns asked for: a slice as one window, points and strided
or listed rows and columns in windows over runs of nearby ones, so that
memory follows the result. `chunks=` gives dask arrays whose tasks read
their own windows; a dataset pickles with no data read (its arrays as
the path and the file's identity), and a worker process opens the path
again and checks that it is still that file.
"""
import functools
import os
import uuid

import numpy as np
import pandas as pd
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.coding.times import CFDatetimeCoder
from xarray.coding.variables import CFMaskCoder
from xarray.conventions import decode_cf_variables
from xarray.core import indexing
from xarray.core.indexes import PandasIndex

from . import _open_files
from ._grid_index import GridIndex
from .geolocation import GRID_MAPPING, add_coordinates as add_geolocation
from ._library import MV_BAD_VALUE, MV_ECHANNEL, MarivueError
from .dataset import Dataset

MAGIC_BYTE = b"\xd5"
CONVENTIONS = "CF-1.8"
TIME_UNITS = "seconds since 1970-01-01 00:00:00"

GRAPHICS_ATTRIBUTES = {
    "flag_masks": np.array([1, 2, 4, 8], dtype=np.uint8),
    "flag_meanings": "graphics_plane_1 graphics_plane_2 graphics_plane_3 graphics_plane_4",
}


# Selected rows (or columns) closer than this are read in one window with
# the ones between; farther apart, in windows of their own.
GAP = 16
# Most bytes of a window read to be picked from, beyond the result itself.
WINDOW_BYTES = 4 << 20


def _runs(indices):
    """Sorted distinct indices in runs whose gaps are at most GAP, as
    (first, last) index pairs into `indices`."""
    cuts = np.flatnonzero(np.diff(indices) > GAP + 1) + 1
    firsts = np.concatenate(([0], cuts))
    lasts = np.concatenate((cuts - 1, [len(indices) - 1]))
    return list(zip(firsts.tolist(), lasts.tolist()))


def _picks(index, size):
    """An outer index of one dimension as (indices in the order asked for,
    whether the dimension goes away)."""
    if isinstance(index, slice):
        return np.arange(*index.indices(size)), False
    if isinstance(index, np.ndarray):
        return np.where(index < 0, index + size, index).astype(np.int64), False
    index = int(index)
    return np.array([index + (size if index < 0 else 0)]), True


class MarivueArray(BackendArray):
    """A variable of a dataset, (time, rows, columns) with a time of one,
    read window by window from the file that the engine described (see
    _open_files)."""

    def __init__(self, key, path, identity, name, shape, dtype, masked=False):
        self.key, self.path, self.identity, self.name = key, path, identity, name
        self.shape, self.dtype = (1,) + tuple(shape), dtype
        # Bad pixels as NaN, given so by the library as it reads.
        self.masked = masked

    def __getitem__(self, key):
        if isinstance(key, indexing.VectorizedIndexer):
            if all(isinstance(k, np.ndarray) for k in key.tuple):
                return self._result(self._read_points(key.tuple))
            return self._result(indexing.explicit_indexing_adapter(
                key, self.shape, indexing.IndexingSupport.OUTER, self._read_outer))
        # Basic and outer keys are read here whole, slices of any step
        # included: xarray's own split of a slice with a step of -3 or less
        # (2023.01) starts at the wrong row.
        return self._result(self._read_outer(key.tuple))

    def _result(self, values):
        # One pixel of masked data as xarray's mask decoding gives it: a
        # 0-d array.
        return np.asarray(values) if self.masked else values

    def _window(self, start, count):
        # Into numpy's own array, not the huge-page aligned one of
        # Dataset.read: dask's threads, each faulting in new huge pages for
        # its chunks, read 48 scenes of 2048 x 2048 in 3.5 s where numpy's
        # arrays take 2.0 s (and one thread 1.5 to 2 s either way). Bad
        # pixels come as NaN from the library's read: as a pass of numpy's
        # over the window, masking cost a quarter of a read and scaled
        # worse on dask's threads.
        out = np.empty((int(count[0]), int(count[1])), self.dtype)
        return _open_files.read(self.key, self.path, self.identity, self.name, start, count, out,
                                bad_value=np.nan if self.masked else None)

    def _read_outer(self, key):
        # Each index is an integer, a slice or an array: the rows and
        # columns asked for, each as indices in the order asked for.
        (times, drop_time), *image = (_picks(index, size) for index, size in zip(key, self.shape))
        if times.size and (times.min() < 0 or times.max() > 0):
            raise IndexError(f"time index {times.tolist()} out of range for a single scene")
        picks = [p for p, _ in image]
        rows, columns = picks
        if rows.size == 0 or columns.size == 0 or times.size == 0:
            window = np.empty((rows.size, columns.size), dtype=self.dtype)
        elif all((np.diff(p) == 1).all() for p in picks):
            # One rectangle: read straight into the result.
            window = self._window((rows[0], columns[0]), (rows.size, columns.size))
        else:
            unique = [np.unique(p) for p in picks]
            window = self._read_selection(*unique)
            if any(u.size != p.size or (np.diff(p) < 0).any() for u, p in zip(unique, picks)):
                window = window[np.ix_(*(np.searchsorted(u, p) for u, p in zip(unique, picks)))]
        window = window[tuple(0 if drop else slice(None) for _, drop in image)]
        if drop_time:
            return window
        return window[None] if times.size == 1 else np.repeat(window[None], times.size, axis=0)

    def _read_selection(self, rows, columns):
        """The values at the outer product of sorted distinct rows and
        columns: windows over runs of nearby ones, each no larger than
        WINDOW_BYTES beyond one row, so that memory follows the result."""
        result = np.empty((rows.size, columns.size), dtype=self.dtype)
        for c_first, c_last in _runs(columns):
            c0, width = int(columns[c_first]), int(columns[c_last] - columns[c_first] + 1)
            local_columns = columns[c_first:c_last + 1] - c0
            band = max(1, WINDOW_BYTES // (width * self.dtype.itemsize))
            for r_first, r_last in _runs(rows):
                first = r_first
                while first <= r_last:
                    # Rows of this run within `band` rows of its first one.
                    last = min(r_last, int(np.searchsorted(rows, rows[first] + band)) - 1)
                    r0 = int(rows[first])
                    window = self._window((r0, c0), (int(rows[last]) - r0 + 1, width))
                    result[first:last + 1, c_first:c_last + 1] = window[
                        np.ix_(rows[first:last + 1] - r0, local_columns)]
                    first = last + 1
        return result

    def _read_points(self, key):
        # Vectorised indexing: the points (time, row, column) of the
        # broadcast index arrays, read a row at a time, each row's points
        # in windows over runs of nearby columns.
        times, rows, columns = (np.where(k < 0, k + size, k).astype(np.int64)
                                for k, size in zip(np.broadcast_arrays(*key), self.shape))
        if times.size and (times.min() < 0 or times.max() > 0):
            raise IndexError("time index out of range for a single scene")
        values = np.empty(rows.shape, dtype=self.dtype)
        if values.size == 0:
            return values
        flat_values = values.reshape(-1)
        order = np.lexsort((columns.ravel(), rows.ravel()))
        rows, columns = rows.ravel()[order], columns.ravel()[order]
        for r_first, r_last in _runs(rows):
            run = slice(r_first, r_last + 1)
            wanted_rows, wanted_columns = np.unique(rows[run]), np.unique(columns[run])
            if wanted_rows.size * wanted_columns.size <= 4 * (r_last - r_first + 1) + 64:
                block = self._read_selection(wanted_rows, wanted_columns)
                flat_values[order[run]] = block[np.searchsorted(wanted_rows, rows[run]),
                                                np.searchsorted(wanted_columns, columns[run])]
                continue
            # Sparse: each row's points by themselves.
            firsts = r_first + np.concatenate(([0], np.flatnonzero(np.diff(rows[run])) + 1))
            for first, end in zip(firsts.tolist(), firsts[1:].tolist() + [r_last + 1]):
                row_columns = np.unique(columns[first:end])
                block = self._read_selection(rows[first:first + 1], row_columns)
                flat_values[order[first:end]] = block[0, np.searchsorted(row_columns,
                                                                         columns[first:end])]
        return values


def _variables(dataset, key):
    attributes = dataset.attributes
    variables = {}
    for name, variable in dataset.variables.items():
        data = indexing.LazilyIndexedArray(
            MarivueArray(key, dataset.reopen, dataset.identity, name, variable.shape,
                         variable.dtype))
        try:
            quantity = dataset.quantity(name)
        except MarivueError as error:
            # Ancillary data of a channel that reads cannot convert: the
            # view opens, its reads fail with the library's reason.
            if error.code != MV_ECHANNEL:
                raise
            quantity = {"kind": None}
        if name == "graphics":
            attrs = dict(long_name=quantity["long_name"], **GRAPHICS_ATTRIBUTES)
        else:
            del quantity["kind"]
            attrs = dict(attributes, **quantity)
            if variable.dtype == np.float32:
                attrs["_FillValue"] = np.float32(MV_BAD_VALUE)
                attrs["missing_value"] = np.float32(MV_BAD_VALUE)
        variables[name] = xr.Variable(("time",) + variable.dimensions, data, attrs)
    # Words that name no time give no time: NaT.
    start = dataset.orbit_time("start")
    time_attrs = {"standard_name": "time", "long_name": "orbit start time"}
    if start is None:
        variables["time"] = xr.Variable((), np.datetime64("NaT", "ns"), time_attrs)
    else:
        variables["time"] = xr.Variable((), np.int64(start[0]), dict(
            time_attrs, units=TIME_UNITS, calendar="proleptic_gregorian"))
    return variables


# Header attributes that tell scenes of one grid apart, as coordinates
# along time beside the orbit's start and end.
SCENE_VALUES = ("satellite_id", "compression_type")


def _scene_values(dataset):
    return {name: xr.Variable(("time",), np.array([dataset.attributes[name]]),
                              {"long_name": name.replace("_", " ")})
            for name in SCENE_VALUES if name in dataset.attributes}


def open_marivue(filename_or_obj, *, mask_and_scale=True, decode_times=True,
                 concat_characters=True, decode_coords=True, drop_variables=None,
                 use_cftime=None, decode_timedelta=None):
    # The dataset described here stays open for the lazy arrays, under a
    # key of this open (see _open_files). A file object, an fsspec OpenFile
    # or URL is read through the library's function source, and its
    # dataset stays open until the view is closed.
    dataset = Dataset(filename_or_obj)
    key = uuid.uuid4().hex
    from_source = dataset._source is not None
    try:
        variables = _variables(dataset, key)
        global_attributes = {"Conventions": CONVENTIONS}
        geo_coordinates = add_geolocation(dataset, variables, global_attributes)
    except BaseException:
        dataset.close()
        raise
    _open_files.keep(key, dataset, dataset.reopen, pinned=from_source)
    # The orbit start as a dimension of one, so that xarray's default
    # combination by coordinates stacks scenes along it in time order; so
    # do the other values of the scene.
    for name, value in _scene_values(dataset).items():
        variables[name] = value
    for name in ("time", "orbit_end"):
        if name in variables:
            scalar = variables[name]
            variables[name] = xr.Variable(("time",), np.reshape(scalar.values, 1), scalar.attrs,
                                          scalar.encoding)
    if isinstance(drop_variables, str):
        drop_variables = [drop_variables]
    if use_cftime or decode_timedelta:
        variables, attributes, coord_names = decode_cf_variables(
            variables, global_attributes, concat_characters=concat_characters,
            mask_and_scale=mask_and_scale, decode_times=decode_times, decode_coords=decode_coords,
            drop_variables=drop_variables, use_cftime=use_cftime, decode_timedelta=decode_timedelta)
    else:
        variables = _decoded(variables, drop_variables, mask_and_scale, decode_times)
        attributes, coord_names = global_attributes, set()
    if GRID_MAPPING in variables:
        for variable in variables.values():
            if variable.dims[-2:] == ("rows", "columns") and variable.ndim == 3:
                variable.encoding["grid_mapping"] = GRID_MAPPING
    coords = (({"time", *SCENE_VALUES} | geo_coordinates) & set(variables)) | set(coord_names)
    result = _assemble(variables, coords, attributes, dataset)
    # A closer that pickles: the dataset goes to other processes whole.
    result.set_close(functools.partial(_open_files.drop, key))
    return result


def grid_text(attributes, shape):
    """The grid of a scene as its header gives it, for messages."""
    return (f"{attributes.get('projection_type')} {shape[0]} x {shape[1]}, latitudes "
            f"{attributes.get('start_latitude')} to {attributes.get('end_latitude')}, longitudes "
            f"{attributes.get('start_longitude')} to {attributes.get('end_longitude')}")


class InMemoryCoordinate(xr.Variable):
    """A coordinate that stays in memory, as xarray keeps dimension
    coordinates: chunk() leaves it as it is, and fillna() of one without
    missing values by another of its dimensions is the coordinate itself.

    open_dataset(chunks=...) and open_mfdataset chunk every variable that
    is not indexed, and open_mfdataset merges the coordinates that scenes
    share (latitude, longitude, the grid mapping) by fillna of the first
    scene's with each other's. As dask arrays, each scene's coordinates
    were compared by a computation per scene and merged into one ever-
    growing graph: 400 scenes took six times as long as the netCDF4 engine
    on their conversions (python/bench/opens.py); as numpy arrays, the
    merge alone was still a seventh of the time. A stack's coordinates
    need no computation to read."""
    __slots__ = ()

    def chunk(self, *args, **kwargs):
        return self.copy(deep=False)

    def fillna(self, value):
        if (isinstance(value, xr.Variable) and value.dims == self.dims
                and not pd.isnull(self.values).any()):
            return self.copy(deep=False)
        return super().fillna(value)


def _assemble(variables, coord_names, attributes, dataset):
    """The Dataset of these variables, its dimension coordinates indexed
    (rows and columns by GridIndex). Built directly, as xarray's own
    operations build their results: the variables are consistent by
    construction, and checking and merging them as Dataset() does was a
    third of an open."""
    path = dataset.path
    grid = grid_text(dataset.attributes, (dataset.dimensions["rows"], dataset.dimensions["columns"]))
    dims, indexes = {}, {}
    for name, variable in list(variables.items()):
        dims.update(zip(variable.dims, variable.shape))
        if variable.dims == (name,):
            if name in ("rows", "columns"):
                index = GridIndex(variable.values, name, path=path, grid=grid)
            else:
                index = PandasIndex(variable.values, name)
            indexes[name] = index
            variables[name] = index.create_variables({name: variable})[name]
            coord_names.add(name)
        elif name in coord_names:
            variables[name] = InMemoryCoordinate(variable.dims, variable._data, variable.attrs,
                                                 variable.encoding, fastpath=True)
    try:
        return xr.Dataset._construct_direct(variables, set(coord_names), dims, attributes, indexes)
    except (AttributeError, TypeError):  # an xarray without the constructor
        result = xr.Dataset(variables, attrs=attributes).set_coords(coord_names)
        options = dict(path=path, grid=grid)
        for name in ("rows", "columns"):
            if name in result.indexes:
                result = result.drop_indexes(name).set_xindex(name, GridIndex, **options)
        return result


# Milliseconds that numpy's nanosecond times hold, either side of 1970.
NANOSECOND_MILLISECONDS = (1 << 63) // 1_000_000 - 1


def _within_nanoseconds(units, values):
    origin = np.datetime64(units[len("milliseconds since "):].replace(" ", "T"), "ms")
    total = origin.astype(np.int64) + values.astype(object)  # Python integers: no overflow
    return all(abs(v) < NANOSECOND_MILLISECONDS for v in np.ravel(total))


_MASK_CODER = CFMaskCoder()
_TIME_CODER = CFDatetimeCoder()


def _decoded(variables, drop_variables, mask_and_scale, decode_times):
    """What decode_cf_variables makes of these variables, without its cost
    (most of an open's): the engine knows which are times and which have a
    fill value. Times are integer milliseconds since a day at midnight,
    which numpy's own arithmetic decodes exactly."""
    drop = set(drop_variables or ())
    decoded = {}
    for name, variable in variables.items():
        if name in drop:
            continue
        units = variable.attrs.get("units", "")
        if (decode_times and units.startswith("milliseconds since ") and variable.dtype == np.int64
                and _within_nanoseconds(units, variable.values)):
            attrs = dict(variable.attrs)
            encoding = {"units": attrs.pop("units"), "calendar": attrs.pop("calendar", None),
                        "dtype": variable.dtype}
            if encoding["calendar"] is None:
                del encoding["calendar"]
            origin = np.datetime64(units[len("milliseconds since "):].replace(" ", "T"), "ms")
            values = (origin + variable.values.astype("timedelta64[ms]")).astype("datetime64[ns]")
            # Already datetime64[ns]: nothing for xarray to convert.
            decoded[name] = xr.Variable(variable.dims, values, attrs, encoding, fastpath=True)
            continue
        if decode_times and " since " in units:
            # A time beyond numpy's nanoseconds (a year past 2261): xarray's
            # own decoding, into cftime's dates.
            decoded[name] = _TIME_CODER.decode(variable, name=name)
            continue
        if mask_and_scale and "_FillValue" in variable.attrs:
            array = getattr(variable._data, "array", None)
            if (isinstance(array, MarivueArray) and variable.attrs["_FillValue"] == MV_BAD_VALUE
                    and variable.attrs.get("missing_value", MV_BAD_VALUE) == MV_BAD_VALUE):
                # The engine's own array masks its reads: the attributes go
                # to the encoding as the coder moves them, without its
                # lazy wrapper.
                decoded_variable = _MASK_CODER.decode(variable, name=name)
                masked = MarivueArray(array.key, array.path, array.identity, array.name,
                                      array.shape[1:], array.dtype, masked=True)
                variable = xr.Variable(decoded_variable.dims, indexing.LazilyIndexedArray(masked),
                                       decoded_variable.attrs, decoded_variable.encoding,
                                       fastpath=True)
            else:
                variable = _MASK_CODER.decode(variable, name=name)
        variable.encoding.setdefault("dtype", variable.dtype)
        decoded[name] = variable
    return decoded


def _is_dataset_file(filename_or_obj):
    if hasattr(filename_or_obj, "read") and hasattr(filename_or_obj, "seek"):
        try:
            where = filename_or_obj.tell()
            filename_or_obj.seek(0)
            first = filename_or_obj.read(1)
            filename_or_obj.seek(where)
            return first == MAGIC_BYTE
        except (OSError, ValueError):
            return False
    try:
        path = os.fspath(filename_or_obj)
    except TypeError:
        return False
    try:
        with open(path, "rb") as stream:
            return stream.read(1) == MAGIC_BYTE
    except (OSError, ValueError):
        return False


class MarivueBackendEntrypoint(BackendEntrypoint):
    """Marivue datasets, read through the marivue C library."""

    description = "Marivue satellite image datasets (calibrated, lazily read)"
    open_dataset_parameters = ("filename_or_obj", "mask_and_scale", "decode_times",
                               "concat_characters", "decode_coords", "drop_variables",
                               "use_cftime", "decode_timedelta")

    def open_dataset(self, filename_or_obj, *, mask_and_scale=True, decode_times=True,
                     concat_characters=True, decode_coords=True, drop_variables=None,
                     use_cftime=None, decode_timedelta=None):
        return open_marivue(filename_or_obj, mask_and_scale=mask_and_scale,
                            decode_times=decode_times, concat_characters=concat_characters,
                            decode_coords=decode_coords, drop_variables=drop_variables,
                            use_cftime=use_cftime, decode_timedelta=decode_timedelta)

    def guess_can_open(self, filename_or_obj):
        return _is_dataset_file(filename_or_obj)
