"""The xarray engine "marivue": xr.open_dataset(path, engine="marivue").

The variables, dimensions and attributes are those of an mv2cdf
conversion, under the same names and with the same values. On top, in
this view only: units and long_name by kind of data, _FillValue and
missing_value (the library's bad value -999.0, so that bad pixels become
NaN), flag_masks and flag_meanings on "graphics", a scalar "time"
coordinate at the orbit start, and the global "Conventions"; place and
time from marivue.geolocation.add_coordinates (latitude, longitude and the grid mapping of
mercator and linear datasets, time to the millisecond, the orbit's end).

Arrays are lazy: indexing reads only the rows and columns asked for, one
library call per window, and `chunks=` gives dask arrays whose tasks read
their own windows (in worker processes too: an array pickles as its path).
"""
import os
import uuid

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.conventions import decode_cf_variables
from xarray.core import indexing

from . import _open_files
from .geolocation import add_coordinates as add_geolocation
from ._library import MV_BAD_VALUE
from .dataset import Dataset, orbit_start_seconds

MAGIC_BYTE = b"\xd5"
CONVENTIONS = "CF-1.8"
TIME_UNITS = "seconds since 1970-01-01 00:00:00"

# units and long_name by kind of data.
KINDS = {
    "albedo": ("%", "albedo"),
    "temperature": ("degree_Celsius", "temperature"),
    "counts": ("1", "raw counts"),
    "angle": ("degree", "angle"),
    "scan_time": ("hour", "scan time, hours of the day"),
    "cloud": ("1", "cloud byte"),
}

GRAPHICS_ATTRIBUTES = {
    "long_name": "graphics planes",
    "flag_masks": np.array([1, 2, 4, 8], dtype=np.uint8),
    "flag_meanings": "graphics_plane_1 graphics_plane_2 graphics_plane_3 graphics_plane_4",
}


def data_kind(attributes, variable):
    """The kind of a dataset's data, as the library calibrates it."""
    data_id = attributes.get("data_id")
    if data_id in ("visible", "infrared"):
        if attributes.get("calibration_type") == "raw":
            return "counts"
        return "albedo" if data_id == "visible" else "temperature"
    if data_id == "ancillary":
        return "scan_time" if variable == "scan_time" else "angle"
    return "cloud"


class MarivueArray(BackendArray):
    """A variable of a dataset, read window by window."""

    def __init__(self, key, path, name, shape, dtype):
        self.key, self.path, self.name = key, path, name
        self.shape, self.dtype = shape, dtype

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key):
        # Each index is an integer or a slice: read the rows and columns it
        # covers, then take its step and drop integer dimensions.
        start, count, local = [], [], []
        for index, size in zip(key, self.shape):
            if isinstance(index, slice):
                covered = range(*index.indices(size))
                low = min(covered, default=0)
                start.append(low)
                count.append(len(range(low, max(covered, default=-1) + 1)))
                local.append(slice(covered.start - low, None, covered.step) if covered.step > 0
                             else [i - low for i in covered])
            else:
                row = int(index) + (size if index < 0 else 0)
                start.append(row)
                count.append(1)
                local.append(0)
        if 0 in count:
            window = np.empty(count, dtype=self.dtype)
        else:
            window = _open_files.read(self.key, self.path, self.name, start, count)
        for axis, index in reversed(list(enumerate(local))):
            window = window[(slice(None),) * axis + (index,)]
        return window


def _variables(dataset, key):
    attributes = dataset.attributes
    variables = {}
    for name, variable in dataset.variables.items():
        data = indexing.LazilyIndexedArray(
            MarivueArray(key, dataset.path, name, variable.shape, variable.dtype))
        if name == "graphics":
            attrs = dict(GRAPHICS_ATTRIBUTES)
        else:
            units, long_name = KINDS[data_kind(attributes, name)]
            attrs = dict(attributes, units=units, long_name=f"{name} {long_name}")
            if variable.dtype == np.float32:
                attrs["_FillValue"] = np.float32(MV_BAD_VALUE)
                attrs["missing_value"] = np.float32(MV_BAD_VALUE)
        variables[name] = xr.Variable(variable.dimensions, data, attrs)
    variables["time"] = xr.Variable((), np.int64(orbit_start_seconds(attributes)), {
        "standard_name": "time",
        "long_name": "orbit start time",
        "units": TIME_UNITS,
        "calendar": "proleptic_gregorian",
    })
    return variables


def open_marivue(filename_or_obj, *, mask_and_scale=True, decode_times=True,
                 concat_characters=True, decode_coords=True, drop_variables=None,
                 use_cftime=None, decode_timedelta=None):
    path = os.fspath(filename_or_obj)
    path = os.fsdecode(path) if isinstance(path, bytes) else path
    # The dataset is described once here; the lazy arrays open it again
    # under their own key when they are first read.
    with Dataset(path) as dataset:
        key = uuid.uuid4().hex
        variables = _variables(dataset, key)
        global_attributes = {"Conventions": CONVENTIONS}
        geo_coordinates = add_geolocation(dataset, variables, global_attributes)
    if isinstance(drop_variables, str):
        drop_variables = [drop_variables]
    variables, attributes, coord_names = decode_cf_variables(
        variables, global_attributes, concat_characters=concat_characters,
        mask_and_scale=mask_and_scale, decode_times=decode_times, decode_coords=decode_coords,
        drop_variables=drop_variables, use_cftime=use_cftime, decode_timedelta=decode_timedelta)
    coords = ({"time"} | geo_coordinates) & set(variables)
    result = xr.Dataset(variables, attrs=attributes).set_coords(coords | set(coord_names))
    result.set_close(lambda: _open_files.drop(key))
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
