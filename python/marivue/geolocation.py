"""Where a dataset's pixels lie: the library's geolocation of mercator and
linear datasets, and the CF coordinates that the xarray engine adds.

    import marivue
    geo = marivue.geolocate("scene.mvd")
    geo.latitudes[0], geo.longitudes[0]   # the centre of pixel (0, 0)
    geo.epsg, geo.crs_wkt, geo.geotransform

The header's start/end latitudes and longitudes are the outer edges of the
image; row 0 lies at the northern edge and columns run east from
start_longitude (past 180 for an image across 180 degrees); rows are even
in latitude (linear, EPSG:4326) or in the spherical Mercator ordinate
(mercator, EPSG:3857). Unmapped and polar datasets have none: the polar
header words do not fix a polar stereographic grid. The values are the
library's, the same that mvinfo -g and the GDAL driver use.
"""
import ctypes
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _library as L
from ._library import MarivueError

MV_ENOGEOLOC = 52
MV_EGEOLOC = 53
PROJECTIONS = {1: "mercator", 3: "linear"}


class _Record(ctypes.Structure):
    """struct mv_geolocation of marivue.h."""
    _fields_ = [
        ("projection", ctypes.c_int),
        ("rows", ctypes.c_int),
        ("columns", ctypes.c_int),
        ("north", ctypes.c_double),
        ("south", ctypes.c_double),
        ("west", ctypes.c_double),
        ("east", ctypes.c_double),
        ("geotransform", ctypes.c_double * 6),
        ("epsg", ctypes.c_int),
        ("crs_wkt", ctypes.c_char_p),
        ("crs_proj", ctypes.c_char_p),
    ]


_p_double = ctypes.POINTER(ctypes.c_double)
for _name, _args in {
    "mv_inq_geolocation": (ctypes.c_int, ctypes.POINTER(_Record)),
    "mv_get_latitudes": (ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32, _p_double),
    "mv_get_longitudes": (ctypes.c_int, ctypes.c_uint32, ctypes.c_uint32, _p_double),
}.items():
    getattr(L.lib, _name).argtypes = _args
    getattr(L.lib, _name).restype = ctypes.c_int


class Geolocation(NamedTuple):
    """A dataset's place on the Earth, in degrees unless said otherwise.

    projection: "mercator" or "linear"; epsg: 3857 or 4326
    rows, columns: the image's size
    north, south, west, east: its outer edges (east > west, past 180 for an
        image across 180 degrees)
    latitudes: the latitude of the centre of each row, from row 0 (north)
    longitudes: the longitude of the centre of each column, increasing
    geotransform: projected coordinates of pixel (row, column)'s north-west
        corner are x = g[0] + column * g[1], y = g[3] + row * g[5], in metres
        (mercator) or degrees (linear)
    crs_wkt, crs_proj: the coordinate system as WKT and as a PROJ string
    path: the dataset's path, which nearest_pixel asks
    """
    projection: str
    epsg: int
    rows: int
    columns: int
    north: float
    south: float
    west: float
    east: float
    latitudes: np.ndarray
    longitudes: np.ndarray
    geotransform: Tuple[float, float, float, float, float, float]
    crs_wkt: str
    crs_proj: str
    path: Optional[str] = None

    def nearest_pixel(self, latitude, longitude):
        """(row, column) of the pixel that holds the point at `latitude`
        (degrees north) and `longitude` (degrees east, in any turn of the
        Earth), as the library finds it: the pixel whose centre is nearest
        on the grid; a point on the line between two pixels belongs to the
        one south or east of it. Raises ValueError for a point outside the
        image's outer edges (or NaN)."""
        from .dataset import Dataset
        if self.path is None:
            raise ValueError("this geolocation names no dataset")
        row, column = ctypes.c_int(), ctypes.c_int()
        with Dataset(self.path, attributes=False) as dataset:
            status = dataset._status(L.lib.mv_nearest_pixel, float(latitude), float(longitude),
                                     ctypes.byref(row), ctypes.byref(column))
        if status == L.MV_EINDEX:
            raise ValueError(f"{self.path}: latitude {latitude}, longitude {longitude} is outside "
                             f"the image (latitudes {self.south} to {self.north}, longitudes "
                             f"{self.west} to {self.east})")
        L.check(status, self.path)
        return row.value, column.value

    @property
    def x(self):
        """Projected x of the centre of each column: metres (mercator), or
        the longitudes (linear)."""
        if self.projection == "linear":
            return self.longitudes
        g = self.geotransform
        return g[0] + (np.arange(self.columns) + 0.5) * g[1]

    @property
    def y(self):
        """Projected y of the centre of each row: metres (mercator), or the
        latitudes (linear)."""
        if self.projection == "linear":
            return self.latitudes
        g = self.geotransform
        return g[3] + (np.arange(self.rows) + 0.5) * g[5]


def _read(status_of, context):
    """The geolocation through status_of(function, *args), which calls the
    function with the dataset's id first and returns its status; context
    is the dataset's path."""
    record = _Record()
    L.check(status_of(L.lib.mv_inq_geolocation, ctypes.byref(record)), context)
    latitudes = np.empty(record.rows, np.float64)
    longitudes = np.empty(record.columns, np.float64)
    L.check(status_of(L.lib.mv_get_latitudes, 0, record.rows,
                      latitudes.ctypes.data_as(_p_double)), context)
    L.check(status_of(L.lib.mv_get_longitudes, 0, record.columns,
                      longitudes.ctypes.data_as(_p_double)), context)
    return Geolocation(PROJECTIONS[record.projection], record.epsg, record.rows, record.columns,
                       record.north, record.south, record.west, record.east, latitudes, longitudes,
                       tuple(record.geotransform), record.crs_wkt.decode(), record.crs_proj.decode(),
                       context)


def geolocate(source):
    """The geolocation of a dataset: `source` is a path, an open
    marivue.Dataset, or an xarray Dataset or DataArray that the engine
    opened (or a group of open_archive). Raises MarivueError with code 52 (unmapped or polar:
    no geolocation) or 53 (a header whose extent cannot be geolocated, such
    as equal latitudes or a mercator latitude at 90 degrees)."""
    from .dataset import Dataset
    if isinstance(source, Dataset):
        return _read(source._status, source.path)
    encoding = getattr(source, "encoding", None)
    if isinstance(encoding, dict):
        if "source" not in encoding:
            raise ValueError("this xarray object names no dataset file (encoding['source'])")
        source = encoding["source"]
    with Dataset(source, attributes=False) as dataset:
        return _read(dataset._status, dataset.path)


# --- The xarray view ---------------------------------------------------------

GRID_MAPPING = "spatial_ref"
# The variables that add_coordinates may add, beside "time".
COORDINATE_NAMES = ("rows", "columns", "latitude", "longitude", GRID_MAPPING, "orbit_end")

_CF_MAPPINGS = {
    "mercator": {
        "grid_mapping_name": "mercator",
        "longitude_of_projection_origin": 0.0,
        "scale_factor_at_projection_origin": 1.0,
        "false_easting": 0.0,
        "false_northing": 0.0,
        "semi_major_axis": 6378137.0,
        "semi_minor_axis": 6378137.0,
    },
    "linear": {
        "grid_mapping_name": "latitude_longitude",
        "longitude_of_prime_meridian": 0.0,
        "semi_major_axis": 6378137.0,
        "inverse_flattening": 298.257223563,
    },
}
_LATITUDE = {"standard_name": "latitude", "long_name": "latitude of the pixel centre",
             "units": "degrees_north", "axis": "Y"}
_LONGITUDE = {"standard_name": "longitude", "long_name": "longitude of the pixel centre",
              "units": "degrees_east", "axis": "X"}


def _in_datetime64_range(time):
    """Whether (seconds, milliseconds) lies within the years that xarray's
    nanosecond times hold (1678 to 2261): beyond, the view leaves the time
    out rather than decode it into cftime objects."""
    return -9_200_000_000 < time[0] < 9_200_000_000


def _iso(seconds, milliseconds):
    """An instant as ISO 8601 text in UTC, to the millisecond."""
    return str(np.datetime64(seconds * 1000 + milliseconds, "ms")) + "Z"


def grid_variables(geo):
    """The CF variables that place a grid: its grid mapping (GRID_MAPPING),
    the projection coordinates "rows" and "columns" (metres for mercator,
    degrees for linear), and the latitudes and longitudes of the pixel
    centres."""
    import xarray as xr
    mapping = dict(_CF_MAPPINGS[geo.projection], crs_wkt=geo.crs_wkt, spatial_ref=geo.crs_wkt,
                   long_name=f"{geo.projection} grid, EPSG:{geo.epsg}")
    if geo.projection == "mercator":
        y_attrs = {"standard_name": "projection_y_coordinate", "long_name": "y coordinate of projection",
                   "units": "m", "axis": "Y"}
        x_attrs = {"standard_name": "projection_x_coordinate", "long_name": "x coordinate of projection",
                   "units": "m", "axis": "X"}
    else:
        y_attrs, x_attrs = dict(_LATITUDE), dict(_LONGITUDE)
    return {
        GRID_MAPPING: xr.Variable((), np.int32(0), mapping),
        "rows": xr.Variable(("rows",), geo.y, y_attrs),
        "columns": xr.Variable(("columns",), geo.x, x_attrs),
        "latitude": xr.Variable(("rows",), geo.latitudes, dict(_LATITUDE)),
        "longitude": xr.Variable(("columns",), geo.longitudes, dict(_LONGITUDE)),
    }


def add_coordinates(dataset, variables, attributes):
    """The xarray engine's additions of place and time to `variables` (a
    dict of xarray.Variable) and the global `attributes`, for an open
    marivue.Dataset; returns the names that are coordinates.

    time and orbit_end: the orbit's start and end to the millisecond;
    time_coverage_start and time_coverage_end: the same as ISO 8601
    texts. For
    mercator and linear datasets: "rows" and "columns" as dimension
    coordinates of projected y and x (metres, or degrees for linear),
    "latitude(rows)" and "longitude(columns)", and the grid mapping
    "spatial_ref" (CF parameters, crs_wkt, spatial_ref), which the engine
    names in the grid_mapping encoding of every image variable."""
    import xarray as xr
    names = set()
    start, end = dataset.orbit_time("start"), dataset.orbit_time("end")
    # Milliseconds since the day of the orbit start, integers (decoded
    # exactly, where doubles lose nanoseconds) that fit netCDF-3's 32 bits
    # for 24 days: xarray writes a stack of scenes within that span to
    # every netCDF format, and refuses (never wraps) a longer one there.
    if start is not None and "time" in variables and not _in_datetime64_range(start):
        # Decoded by xarray into cftime's dates (no 32-bit form for these).
        time = variables["time"]
        variables["time"] = xr.Variable((), np.int64(start[0] * 1000 + start[1]), dict(
            time.attrs, units="milliseconds since 1970-01-01 00:00:00"))
    elif start is not None and "time" in variables:
        origin = start[0] - start[0] % 86400
        units = f"milliseconds since {_iso(origin, 0)[:10]} 00:00:00"
        time = variables["time"]
        variables["time"] = xr.Variable((), np.int64((start[0] - origin) * 1000 + start[1]), dict(
            time.attrs, units=units))
        if end is not None and _in_datetime64_range(end):
            variables["orbit_end"] = xr.Variable((), np.int64((end[0] - origin) * 1000 + end[1]), {
                "long_name": "orbit end time", "units": units, "calendar": "proleptic_gregorian"})
            names.add("orbit_end")
    # Words that name no time leave the text out.
    for name, time in (("time_coverage_start", start), ("time_coverage_end", end)):
        if time is not None:
            attributes[name] = _iso(*time)

    try:
        geo = geolocate(dataset)
    except MarivueError as error:
        if error.code in (MV_ENOGEOLOC, MV_EGEOLOC):
            return names
        raise
    variables.update(grid_variables(geo))
    # The image variables name the grid mapping in their encoding (set by
    # the engine after decoding), where xarray keeps it through indexing
    # and to_netcdf writes it as their grid_mapping attribute, as for
    # rioxarray's; latitude and longitude are coordinates, written as CF
    # auxiliary coordinates.
    return names | {"rows", "columns", "latitude", "longitude", GRID_MAPPING}


__all__ = ["Geolocation", "geolocate", "add_coordinates", "COORDINATE_NAMES"]
