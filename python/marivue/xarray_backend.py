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
whose coordinate is the orbit start: xr.open_mfdataset over scenes stacks
them along it in time order with its default arguments. The data
variables keep their two dimensions, rows and columns.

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
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.conventions import decode_cf_variables
from xarray.core import indexing

from . import _open_files
from .geolocation import add_coordinates as add_geolocation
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


class MarivueArray(BackendArray):
    """A variable of a dataset, read window by window from the file that
    the engine described (see _open_files)."""

    def __init__(self, key, path, identity, name, shape, dtype):
        self.key, self.path, self.identity, self.name = key, path, identity, name
        self.shape, self.dtype = shape, dtype

    def __getitem__(self, key):
        if isinstance(key, indexing.VectorizedIndexer) and all(
                isinstance(k, np.ndarray) for k in key.tuple):
            return self._read_points(key.tuple)
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._read_outer)

    def _window(self, start, count):
        return _open_files.read(self.key, self.path, self.identity, self.name, start, count)

    def _read_outer(self, key):
        # Each index is an integer, a slice with a positive step or a sorted
        # array: the rows and columns asked for, each as sorted indices.
        picks, squeeze = [], []
        for index, size in zip(key, self.shape):
            if isinstance(index, slice):
                picks.append(np.arange(*index.indices(size)))
            elif isinstance(index, np.ndarray):
                picks.append(np.where(index < 0, index + size, index).astype(np.int64))
            else:
                picks.append(np.array([int(index) + (size if index < 0 else 0)]))
            squeeze.append(not isinstance(index, (slice, np.ndarray)))
        rows, columns = picks
        if rows.size == 0 or columns.size == 0:
            window = np.empty((rows.size, columns.size), dtype=self.dtype)
        elif all((np.diff(p) == 1).all() for p in picks):
            # One rectangle: read straight into the result.
            window = self._window((rows[0], columns[0]), (rows.size, columns.size))
        else:
            unique = [np.unique(p) for p in picks]
            window = self._read_selection(*unique)
            if any(u.size != p.size for u, p in zip(unique, picks)):
                window = window[np.ix_(*(np.searchsorted(u, p) for u, p in zip(unique, picks)))]
        return window[tuple(0 if s else slice(None) for s in squeeze)]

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
        # Vectorised indexing: the points (row, column) of the broadcast
        # index arrays, read a row at a time, each row's points in windows
        # over runs of nearby columns.
        rows, columns = (np.where(k < 0, k + size, k).astype(np.int64)
                         for k, size in zip(np.broadcast_arrays(*key), self.shape))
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
            MarivueArray(key, dataset.path, dataset.identity, name, variable.shape,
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
        variables[name] = xr.Variable(variable.dimensions, data, attrs)
    # Words that name no time give no time: NaT.
    start = dataset.orbit_time("start")
    time_attrs = {"standard_name": "time", "long_name": "orbit start time"}
    if start is None:
        variables["time"] = xr.Variable((), np.datetime64("NaT", "ns"), time_attrs)
    else:
        variables["time"] = xr.Variable((), np.int64(start[0]), dict(
            time_attrs, units=TIME_UNITS, calendar="proleptic_gregorian"))
    return variables


def open_marivue(filename_or_obj, *, mask_and_scale=True, decode_times=True,
                 concat_characters=True, decode_coords=True, drop_variables=None,
                 use_cftime=None, decode_timedelta=None):
    path = os.fspath(filename_or_obj)
    path = os.fsdecode(path) if isinstance(path, bytes) else path
    # The dataset described here stays open for the lazy arrays, under a
    # key of this open (see _open_files).
    dataset = Dataset(path)
    key = uuid.uuid4().hex
    try:
        variables = _variables(dataset, key)
        global_attributes = {"Conventions": CONVENTIONS}
        geo_coordinates = add_geolocation(dataset, variables, global_attributes)
    except BaseException:
        dataset.close()
        raise
    _open_files.keep(key, dataset)
    # The orbit start as a dimension of one, so that xarray's default
    # combination by coordinates stacks scenes along it in time order; the
    # data variables keep their two dimensions.
    time = variables["time"]
    variables["time"] = xr.Variable(("time",), np.reshape(time.values, 1), time.attrs, time.encoding)
    if isinstance(drop_variables, str):
        drop_variables = [drop_variables]
    variables, attributes, coord_names = decode_cf_variables(
        variables, global_attributes, concat_characters=concat_characters,
        mask_and_scale=mask_and_scale, decode_times=decode_times, decode_coords=decode_coords,
        drop_variables=drop_variables, use_cftime=use_cftime, decode_timedelta=decode_timedelta)
    coords = ({"time"} | geo_coordinates) & set(variables)
    result = xr.Dataset(variables, attrs=attributes).set_coords(coords | set(coord_names))
    # A closer that pickles: the dataset goes to other processes whole.
    result.set_close(functools.partial(_open_files.drop, key))
    return result


def _is_dataset_file(filename_or_obj):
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
