"""Marivue satellite image datasets in Python, through the marivue C library.

    import marivue
    with marivue.open("scene.mvd") as ds:
        print(ds.dimensions, ds.data_variable, ds.attributes["satellite_id"])
        window = ds.read(ds.data_variable, start=(100, 50), count=(100, 10))

and, with xarray installed, xr.open_dataset("scene.mvd", engine="marivue").
"""
import os

from ._library import MarivueError, strerror
from ._library import path as library_path
from ._library import library_version as _library_version
from . import _open_files
from .dataset import Dataset, Variable, empty, open
from .geolocation import Geolocation, geolocate
from .archive import Archive, open_archive

# The version of the C library in use, which is the package's own.
__version__ = _library_version() or "1.1.0"
BAD_VALUE = -999.0


def read_window(path, name=None, start=(0, 0), count=None, out=None):
    """Reads a window of the dataset at `path` as Dataset.read does (name
    None: the data variable), through a dataset that this process keeps
    open for the next reads of the same file: tasks that read row blocks
    of many files open each file once per process, and index a compressed
    one once. At most half the process's descriptors (RLIMIT_NOFILE) stay
    open, the least recently used closing first; a file replaced or
    changed on disk is opened anew, and the entry of the one before is
    closed."""
    path = os.fspath(path)
    return _open_files.read_file(os.fsdecode(path) if isinstance(path, bytes) else path,
                                 name, start, count, out)


def close_kept():
    """Closes the datasets that read_window keeps open in this process
    and no read is using. An open that finds the library's slots taken
    closes them too, and the idle ones of lazy xarray arrays."""
    _open_files.close_idle(only_files=True)


__all__ = ["Dataset", "Variable", "MarivueError", "open", "read_window", "close_kept", "empty",
           "strerror", "library_path", "BAD_VALUE", "__version__", "Geolocation", "geolocate",
           "Archive", "open_archive"]
