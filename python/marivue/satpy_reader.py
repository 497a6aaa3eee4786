"""The satpy reader "marivue", registered through the package's entry
points, with its configuration in etc/readers/marivue.yaml:

    from satpy import Scene
    scn = Scene(reader="marivue", filenames=["pass_ch1.mvd", "pass_ch2.mvd", "pass_ch4.mvd"])
    scn.load(["overview"])

A Marivue file holds one channel or product; the files of one pass form
a scene, each dataset coming from the file that holds it. Files are
recognised by the library opening them, whatever their names.

Channels come under satpy's AVHRR names and wavelengths ("1", "2", "3a",
"3b", "4", "5"; channel 3 is "3a" in a visible file and "3b" in an
infrared one) with satpy's calibrations: "reflectance" in %,
"brightness_temperature" in K (the library's degrees Celsius + 273.15,
as float32) and, from files of raw counts, "counts". Products keep names
of their own (mcsst, solar_zenith_angle, scan_time, cloud...); sea-surface
temperatures are in K too. Bad pixels are NaN. Data are the xarray
engine's lazy arrays, as dask arrays of satpy's chunk size.

Mercator and linear datasets carry a pyresample AreaDefinition whose
pixel centres are the library's geolocation (marivue.geolocate); polar
and unmapped ones load without an area, and the reader says so.
"""
import datetime
import logging
import os
from typing import NamedTuple, Optional

import numpy as np
import xarray as xr
from pyproj import CRS
from pyresample.geometry import AreaDefinition
from satpy import CHUNK_SIZE
from satpy.readers.file_handlers import BaseFileHandler
from satpy.readers.yaml_reader import FileYAMLReader

from ._library import MarivueError
from .dataset import Dataset
from .geolocation import MV_EGEOLOC, MV_ENOGEOLOC, geolocate

logger = logging.getLogger(__name__)

CELSIUS_TO_KELVIN = 273.15

# satpy's names of the file's data variable (its channel_number); channel 3
# by the file's kind.
CHANNELS = {"avhrr_ch1": "1", "avhrr_ch2": "2", "avhrr_ch4": "4", "avhrr_ch5": "5"}
CHANNEL_3 = {"visible": "3a", "infrared": "3b"}
REFLECTIVE = {"1": "reflectance", "2": "reflectance", "3a": "reflectance"}
SEA_SURFACE_TEMPERATURES = ("mcsst", "mcsst_split", "mcsst_dual", "mcsst_triple",
                            "cpsst_split", "cpsst_dual", "cpsst_triple",
                            "nlsst_split", "nlsst_dual", "nlsst_triple")
PRODUCTS = dict({name: name for name in SEA_SURFACE_TEMPERATURES},
                scan_angle="scan_angle", sat_zenith="satellite_zenith_angle",
                solar_zenith="solar_zenith_angle", rel_azimuth="relative_azimuth_angle",
                scan_time="scan_time", ocean_reflect="ocean_reflectance",
                turbidity="turbidity", cloud="cloud")
# satpy's calibration by the library's kind of data; none for products.
CALIBRATIONS = {"albedo": "reflectance", "temperature": "brightness_temperature",
                "counts": "counts"}
# The instrument generation of each satellite, as satpy names sensors
# (and looks up composites); satellites without a name get the latest.
SENSORS = {"sorvan-6": "avhrr-1", "sorvan-7": "avhrr-2", "sorvan-8": "avhrr-1",
           "sorvan-9": "avhrr-2", "sorvan-10": "avhrr-1", "sorvan-11": "avhrr-2",
           "sorvan-12": "avhrr-2", "sorvan-14": "avhrr-2", "sorvan-15": "avhrr-3",
           "sorvan-16": "avhrr-3", "sorvan-17": "avhrr-3"}
DEFAULT_SENSOR = "avhrr-3"


class Description(NamedTuple):
    """What the reader needs of one file."""
    name: str                   # satpy's dataset name
    calibration: Optional[str]  # satpy's calibration, None for a calibrated product
    kind: str                   # the library's kind: albedo, temperature, counts, ...
    variable: str               # the file's data variable
    platform_name: str
    sensor: str
    start_time: datetime.datetime
    end_time: datetime.datetime
    sun_normalized: bool
    area: Optional[AreaDefinition]
    no_area: Optional[str]      # why there is no area


def orbit_times(dataset):
    """The orbit's start and end (naive UTC datetimes, to the millisecond)
    by the library's time rule; the end is the start where the header's
    end names no time. ValueError when the start names no time."""
    times = []
    for which in ("start", "end"):
        time = dataset.orbit_time(which)
        try:
            times.append(None if time is None else datetime.datetime(1970, 1, 1) + datetime.timedelta(
                seconds=time[0], milliseconds=time[1]))
        except OverflowError:
            times.append(None)
    start, end = times
    if start is None:
        raise ValueError("the orbit start names no time")
    return start, end if end is not None and end >= start else start


def data_kind(dataset):
    """The kind of a dataset's data, as the library calibrates it: albedo,
    temperature or counts for channels; scan_time or angle for ancillary
    products; cloud. From the library's quantity, not from header words."""
    quantity = dataset.quantity(dataset.data_variable)
    kind, units = quantity["kind"], quantity["units"]
    if kind in ("visible", "infrared"):
        return {"percent": "albedo", "degree_Celsius": "temperature"}.get(units, "counts")
    if kind == "ancillary":
        return "scan_time" if units == "hour" else "angle"
    return "cloud"


def _name(variable, attributes):
    """satpy's name of the file's dataset, None for one it has no name for."""
    if variable == "avhrr_ch3":
        return CHANNEL_3.get(attributes.get("data_id"))
    return CHANNELS.get(variable) or PRODUCTS.get(variable)


def _area(dataset):
    """(AreaDefinition, None), or (None, why there is none)."""
    try:
        geo = geolocate(dataset)
    except MarivueError as error:
        if error.code in (MV_ENOGEOLOC, MV_EGEOLOC):
            return None, error.message
        raise
    g = geo.geotransform
    extent = (g[0], g[3] + geo.rows * g[5], g[0] + geo.columns * g[1], g[3])
    area_id = f"marivue_{geo.projection}_{geo.rows}x{geo.columns}"
    description = (f"Marivue {geo.projection} grid, {geo.north:g} to {geo.south:g} N, "
                   f"{geo.west:g} to {geo.east:g} E")
    return AreaDefinition(area_id, description, f"EPSG:{geo.epsg}", CRS.from_wkt(geo.crs_wkt),
                          geo.columns, geo.rows, extent), None


def describe(filename):
    """The Description of the dataset at `filename`, or None for a file
    that the library does not open or that holds nothing of satpy's
    (which the log says)."""
    try:
        dataset = Dataset(filename)
    except (OSError, MarivueError) as error:
        logger.debug("%s: not a Marivue dataset (%s)", filename, error)
        return None
    with dataset:
        attributes = dataset.attributes
        name = _name(dataset.data_variable, attributes)
        if name is None:
            logger.warning("%s: %s is no dataset of the marivue reader", filename,
                           dataset.data_variable)
            return None
        kind = data_kind(dataset)
        try:
            start, end = orbit_times(dataset)
        except ValueError as error:
            logger.warning("%s: %s: the marivue reader cannot place it in time", filename, error)
            return None
        channel = name in CHANNELS.values() or name in CHANNEL_3.values()
        calibration = CALIBRATIONS.get(kind) if channel or kind == "counts" else None
        if channel and calibration not in ("counts", REFLECTIVE.get(name, "brightness_temperature")):
            logger.warning("%s: channel %s holds %s data, which satpy does not know of it",
                           filename, name, attributes.get("data_id"))
            return None
        platform = attributes.get("satellite_id", "undefined")
        area, no_area = _area(dataset)
        return Description(name, calibration, kind, dataset.data_variable, platform,
                           SENSORS.get(platform, DEFAULT_SENSOR), start, end,
                           attributes.get("sun_normalization") == "yes", area, no_area)


class MarivueFileHandler(BaseFileHandler):
    """One Marivue file: the one dataset it holds, read lazily through the
    package's xarray engine."""

    def __init__(self, filename, filename_info, filetype_info):
        super().__init__(filename, filename_info, filetype_info)
        self.description = describe(filename)
        if self.description is None:
            raise ValueError(f"{filename}: not a dataset of the marivue reader")
        self._data = None

    def __del__(self):
        # The engine's view keeps its dataset open for the lazy arrays;
        # arrays still alive afterwards open the file again when read.
        if getattr(self, "_data", None) is not None:
            self._data.close()

    @property
    def start_time(self):
        return self.description.start_time

    @property
    def end_time(self):
        return self.description.end_time

    @property
    def sensor_names(self):
        return {self.description.sensor}

    def holds(self, dataset_id):
        return dataset_id["name"] == self.description.name

    def available_datasets(self, configured_datasets=None):
        own = self.description
        for available, info in configured_datasets or []:
            if available or info["name"] != own.name:
                yield available, info
                continue
            if own.calibration == "counts" and info.get("calibration") is None:
                # A product stored as raw counts.
                info = dict(info, calibration="counts", units="1")
                info.pop("standard_name", None)
            if info.get("calibration") != own.calibration:
                yield available, info
                continue
            if own.sun_normalized and own.kind == "albedo":
                # Reflectances already divided by the cosine of the solar
                # zenith angle: satpy's composites must not do it again.
                info = dict(info, modifiers=("sunz_corrected",))
            yield True, info

    def get_dataset(self, dataset_id, ds_info):
        own = self.description
        if not self.holds(dataset_id):
            return None
        if self._data is None:
            self._data = xr.open_dataset(self.filename, engine="marivue",
                                         chunks={"rows": CHUNK_SIZE, "columns": CHUNK_SIZE})
        data = self._data[own.variable].data  # bad pixels NaN
        if own.kind == "temperature":
            data = (data.astype(np.float64) + CELSIUS_TO_KELVIN).astype(np.float32)
        attrs = dict(ds_info, platform_name=own.platform_name, sensor=own.sensor,
                     start_time=own.start_time, end_time=own.end_time)
        if own.area is None:
            attrs["no_area"] = own.no_area
        return xr.DataArray(data, dims=("y", "x"), attrs=attrs, name=own.name)

    def get_area_def(self, dataset_id):
        own = self.description
        if own.area is None:
            logger.warning("%s: %s: %s loads without an area", self.filename, own.no_area, own.name)
            raise NotImplementedError(own.no_area)
        return own.area


class MarivueReader(FileYAMLReader):
    """satpy's file reader, taking the files that the library opens
    whatever their names, and each dataset from the one file that holds it."""

    def __init__(self, config_dict, **kwargs):
        super().__init__(config_dict, **kwargs)
        self._descriptions = {}

    def _describe(self, filename):
        try:
            status = os.stat(filename)
        except OSError:
            return None
        key = (os.path.abspath(filename), status.st_ino, status.st_size, status.st_mtime_ns)
        if key not in self._descriptions:
            self._descriptions[key] = describe(filename)
        return self._descriptions[key]

    def select_files_from_pathnames(self, filenames):
        return [f for f in super().select_files_from_pathnames(filenames)
                if self._describe(f) is not None]

    def filename_items_for_filetype(self, filenames, filetype_info):
        # File names say nothing here: what grouping and time filters use
        # comes from the file.
        for filename, info in FileYAMLReader.filename_items_for_filetype(filenames, filetype_info):
            description = self._describe(filename)
            if description is not None:
                yield filename, dict(info, start_time=description.start_time,
                                     end_time=description.end_time,
                                     platform_name=description.platform_name,
                                     sensor=description.sensor)

    def create_filehandlers(self, filenames, fh_kwargs=None):
        created = super().create_filehandlers(filenames, fh_kwargs=fh_kwargs)
        holders = {}
        for handler in (h for handlers in self.file_handlers.values() for h in handlers):
            holders.setdefault(handler.description.name, []).append(handler.filename)
        twice = {name: files for name, files in holders.items() if len(files) > 1}
        if twice:
            listed = "; ".join(f"{name}: {', '.join(sorted(files))}" for name, files in sorted(twice.items()))
            raise ValueError("a scene of the marivue reader takes each dataset from one file, but "
                             f"several hold the same ({listed}); for several passes use "
                             "MultiScene.from_files")
        return created

    def _get_file_handlers(self, dsid):
        handlers = super()._get_file_handlers(dsid)
        return [h for h in handlers or [] if h.holds(dsid)] or None
