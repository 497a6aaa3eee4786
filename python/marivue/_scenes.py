"""The scenes of an archive as the marivue command sees them: which files
are datasets (the library's identification of their first bytes), and
each scene's description from its header alone: kind, quantity, orbit
times and place, all asked of the library.

An archive is a folder (searched recursively), a glob pattern, or a list
of either; files that are not datasets are skipped with the reason."""
import ctypes
import glob
import os
import stat
from typing import NamedTuple, Optional

from . import _library as L
from ._library import MarivueError
from .dataset import Dataset
from .geolocation import MV_EGEOLOC, MV_ENOGEOLOC, Geolocation, geolocate

MV_HEADER_BYTES = 136
KIND_NAMES = {0: "visible", 1: "infrared", 2: "ancillary", 3: "cloud"}


class Skipped(Exception):
    """A file that the command leaves out, with the reason."""


def identify(path):
    """The library's identification of the file at `path`: a dict of kind,
    compressed, rows, columns, least_size. Raises Skipped with the reason
    for a file that is no dataset the library can read, or is shorter than
    its header says."""
    try:
        with open(path, "rb") as stream:
            size = os.fstat(stream.fileno()).st_size
            head = stream.read(MV_HEADER_BYTES)
    except OSError as error:
        raise Skipped(error.strerror or str(error)) from None
    found = L.Identification()
    status = L.lib.mv_identify(head, len(head), ctypes.byref(found))
    if status != 0:
        raise Skipped(f"not a dataset: {L.strerror(status)}")
    if size < found.least_size:
        raise Skipped(f"cut short: {size} bytes, the header needs at least {found.least_size}")
    return {"kind": KIND_NAMES.get(found.kind, str(found.kind)), "compressed": bool(found.compressed),
            "rows": found.rows, "columns": found.columns, "least_size": found.least_size}


def find(archive):
    """The files of `archive` (a folder, a glob pattern, a file, or a list
    of them), absolute, sorted and without repeats; the folder that the
    catalogue's links are relative to is the common parent of them all.
    Hidden files and folders are passed over."""
    items = [archive] if isinstance(archive, (str, os.PathLike)) else list(archive)
    found = set()
    for item in items:
        item = os.fspath(item)
        if os.path.isdir(item):
            for folder, folders, names in os.walk(item):
                folders[:] = sorted(f for f in folders if not f.startswith("."))
                found.update(os.path.join(folder, n) for n in names if not n.startswith("."))
        elif glob.has_magic(item):
            found.update(p for p in glob.glob(item, recursive=True) if os.path.isfile(p))
        else:
            found.add(item)
    return sorted(os.path.abspath(p) for p in found)


def archive_root(archive, paths):
    """The folder that relative names in the archive start from."""
    if isinstance(archive, (str, os.PathLike)) and os.path.isdir(archive):
        return os.path.abspath(archive)
    if not paths:
        return os.getcwd()
    return os.path.commonpath([os.path.dirname(p) for p in paths])


class Stamp(NamedTuple):
    """What tells that a file is unchanged since it was catalogued."""
    size: int
    mtime_ns: int
    inode: int

    @classmethod
    def of(cls, path):
        s = os.stat(path)
        if not stat.S_ISREG(s.st_mode):
            raise Skipped("not a regular file")
        return cls(s.st_size, s.st_mtime_ns, s.st_ino)


class Scene(NamedTuple):
    """A scene described from its header: the library's answers."""
    path: str
    kind: str              # visible, infrared, ancillary, cloud
    variable: str          # the data variable, e.g. avhrr_ch4
    rows: int
    columns: int
    compressed: bool
    start: tuple           # (seconds since 1970, milliseconds)
    end: Optional[tuple]   # None where the end words name no time
    quantity: dict         # kind, units, long_name, and standard_name where one fits
    attributes: dict       # the header attributes
    geolocation: Optional[Geolocation]  # None: polar, unmapped or not placeable
    no_geolocation: Optional[str]       # why there is none
    has_graphics: bool


def describe(path):
    """The Scene at `path`. Raises Skipped for a file that is no readable
    dataset or whose orbit start names no time."""
    identification = identify(path)
    try:
        with Dataset(path) as dataset:
            start = dataset.orbit_time("start")
            if start is None:
                raise Skipped("its orbit start names no time")
            end = dataset.orbit_time("end")
            try:
                geo, why = geolocate(dataset), None
            except MarivueError as error:
                if error.code not in (MV_ENOGEOLOC, MV_EGEOLOC):
                    raise
                geo, why = None, error.message
            return Scene(path, identification["kind"], dataset.data_variable,
                         dataset.dimensions["rows"], dataset.dimensions["columns"],
                         identification["compressed"], start, end,
                         dataset.quantity(dataset.data_variable),
                         {k: (v.item() if hasattr(v, "item") else v)
                          for k, v in dataset.attributes.items()},
                         geo, why, "graphics" in dataset.variables)
    except MarivueError as error:
        raise Skipped(str(error.message if error.filename == path else error)
                      + (f" ({error.detail})" if error.detail else "")) from None
    except OSError as error:
        raise Skipped(error.strerror or str(error)) from None
