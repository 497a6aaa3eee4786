"""An archive of scenes as xarray Datasets, one per grid, built from the
headers alone.

    archive = marivue.open_archive("archive/*.mvd", chunks={"rows": 512})
    for ds in archive.groups:          # one Dataset per grid, in time order
        ds["avhrr_ch4"].mean("time")
    archive.skipped                    # [(path, reason), ...]

A grid is what must be equal for scenes to share pixels: the projection,
the extent, the size, the kind of data and the data variable. Each
group's Dataset is the engine's view of its scenes stacked along "time"
(see xarray_backend), with lazy dask arrays of one task per scene and
chunk; header attributes that differ between the scenes of a group are
coordinates along "time" rather than the first scene's values. A scene
stored twice in the archive (the same satellite and orbit start on the
same grid) counts once; its other files are listed as skipped.
"""
import functools
import glob
import os
import sys
import time as _time
import uuid

import numpy as np

from . import _open_files
from ._library import MarivueError
from ._progress import bar_text
from .dataset import Dataset
from .geolocation import MV_EGEOLOC, MV_ENOGEOLOC, _in_datetime64_range, geolocate

# Shown by default when a scan takes longer than this, on a terminal.
PROGRESS_AFTER_SECONDS = 2.0


class Archive:
    """groups: a list of xarray.Dataset, one per grid, largest first;
    skipped: a list of (path, reason) for the files that could not be used.
    close() closes what the groups' reads keep open."""

    def __init__(self, groups, skipped, key):
        self.groups = groups
        self.skipped = skipped
        self._key = key

    def close(self):
        for group in self.groups:
            group.close()
        _open_files.drop(self._key)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<marivue.Archive {len(self.groups)} groups, {len(self.skipped)} skipped>"


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, bytes, os.PathLike)):
        item = os.fsdecode(os.fspath(paths_or_glob))
        if os.path.isdir(item):
            return sorted(glob.glob(os.path.join(glob.escape(item), "*.mvd")))
        if glob.has_magic(item):
            return sorted(glob.glob(item))
        return [item]
    return [os.fsdecode(os.fspath(path)) for path in paths_or_glob]


class _Scene:
    __slots__ = ("path", "identity", "variables", "attributes", "grid", "start", "end", "sort_key")


def _scan(path):
    """A scene's header, or raises what makes it unusable."""
    scene = _Scene()
    with Dataset(path) as dataset:
        scene.path, scene.identity = dataset.path, dataset.identity
        scene.variables = dataset.variables
        scene.attributes = dataset.attributes
        try:
            geo = geolocate(dataset)
            place = (geo.projection, geo.north, geo.south, geo.west, geo.east)
        except MarivueError as error:
            if error.code not in (MV_ENOGEOLOC, MV_EGEOLOC):
                raise
            place = (dataset.attributes.get("projection_type"),)
        start, end = dataset.orbit_time("start"), dataset.orbit_time("end")
    if start is None or not _in_datetime64_range(start):
        raise ValueError("its orbit start words name no time")
    scene.start = np.datetime64(start[0] * 1000 + start[1], "ms")
    scene.end = (np.datetime64(end[0] * 1000 + end[1], "ms")
                 if end is not None and _in_datetime64_range(end) else np.datetime64("NaT"))
    variables = tuple((v.name, str(v.dtype), v.shape) for v in scene.variables.values())
    scene.grid = place + (scene.attributes.get("data_id"), variables)
    scene.sort_key = (scene.start, scene.path)
    return scene


class _Progress:
    """A bar on `stream` for a scan of `total` files: from the start when
    asked for, else once the scan has taken PROGRESS_AFTER_SECONDS on a
    terminal."""

    def __init__(self, total, progress):
        self.total, self.done = total, 0
        self.began = self.last = _time.monotonic()
        if progress is True:
            self.stream, self.auto = sys.stderr, False
        elif progress in (None, "auto"):
            self.stream = sys.stderr if getattr(sys.stderr, "isatty", lambda: False)() else None
            self.auto = True
        elif progress is False:
            self.stream, self.auto = None, False
        else:
            self.stream, self.auto = progress, False  # a file object
        self.shown = False

    def step(self):
        self.done += 1
        if self.stream is None:
            return
        now = _time.monotonic()
        if self.auto and now - self.began < PROGRESS_AFTER_SECONDS:
            return
        if self.done < self.total and now - self.last < 0.1 and self.shown:
            return
        self.last = now
        self.stream.write(bar_text("scanning headers", self.done, self.total))
        self.stream.flush()
        self.shown = True

    def finish(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _read_block(key, path, identity, name, start, count, masked):
    # Bad pixels as NaN from the library, as it reads (see MarivueArray).
    window = _open_files.read(key, path, identity, name, start, count,
                              bad_value=np.nan if masked else None)
    return window[None]


def _chunk_sizes(length, size):
    size = length if size in (None, -1) else max(1, int(size))
    sizes = [size] * (length // size)
    if length % size:
        sizes.append(length % size)
    return tuple(sizes) or (0,)


def _lazy(scenes, key, name, dtype, shape, chunks, masked):
    """A dask array (time, rows, columns) of `name` in every scene, one task
    per scene and chunk."""
    import dask.array
    from dask.highlevelgraph import HighLevelGraph
    row_sizes = _chunk_sizes(shape[0], chunks.get("rows"))
    column_sizes = _chunk_sizes(shape[1], chunks.get("columns"))
    array_name = f"marivue-{name}-{uuid.uuid4().hex}"
    graph = {}
    for t, scene in enumerate(scenes):
        r0 = 0
        for i, rows in enumerate(row_sizes):
            c0 = 0
            for j, columns in enumerate(column_sizes):
                graph[(array_name, t, i, j)] = (_read_block, key, scene.path, scene.identity, name,
                                                (r0, c0), (rows, columns), masked)
                c0 += columns
            r0 += rows
    layer = HighLevelGraph.from_collections(array_name, graph, dependencies=())
    return dask.array.Array(layer, array_name, ((1,) * len(scenes), row_sizes, column_sizes),
                            dtype=dtype)


def _group_dataset(scenes, key, chunks):
    import xarray as xr
    from .xarray_backend import SCENE_VALUES
    first = scenes[0]
    # The first scene's own view gives the variables' attributes, the place
    # and the coordinates: what a group shares.
    with xr.open_dataset(first.path, engine="marivue") as view:
        described = {name: (dict(view[name].attrs), dict(view[name].encoding))
                     for name in first.variables}
        time_attrs = dict(view["time"].attrs)
        template = view.drop_vars(list(view.data_vars)).isel(time=0, drop=True).load()
    differing = [name for name, value in first.attributes.items()
                 if any(scene.attributes.get(name) != value for scene in scenes[1:])]
    data_vars = {}
    for name, variable in first.variables.items():
        masked = variable.dtype == np.float32
        data = _lazy(scenes, key, name, np.dtype(variable.dtype), variable.shape, chunks, masked)
        attrs, encoding = described[name]
        array = xr.Variable(("time", "rows", "columns"), data,
                            {k: v for k, v in attrs.items() if k not in differing})
        array.encoding.update(encoding)
        data_vars[name] = array
    coords = {}
    coords["time"] = ("time", np.array([s.start for s in scenes], "datetime64[ns]"), time_attrs)
    coords["orbit_end"] = ("time", np.array([s.end for s in scenes], "datetime64[ns]"),
                           {"long_name": "orbit end time"})
    for name in sorted(set(SCENE_VALUES) | set(differing)):
        if name in first.attributes:
            coords[name] = ("time", np.array([s.attributes.get(name) for s in scenes]),
                            {"long_name": name.replace("_", " ")})
    attrs = dict(template.attrs)
    attrs["time_coverage_start"] = _iso_of(scenes[0].start)
    ends = [s.end for s in scenes if not np.isnat(s.end)]
    if ends:
        attrs["time_coverage_end"] = _iso_of(max(ends))
    # Built on the first scene's coordinates, their indexes included.
    result = template.assign_coords(coords).assign(data_vars)
    result.attrs = attrs
    result.encoding["source"] = first.path  # the grid's: marivue.geolocate(group)
    result.set_close(functools.partial(_open_files.drop, key))
    return result


def _iso_of(instant):
    return str(np.datetime64(instant, "ms")) + "Z"


def open_archive(paths_or_glob, chunks=None, progress=None):
    """Opens the scenes named by `paths_or_glob` (a glob pattern, a folder
    of *.mvd files, or a list of paths) as an Archive: a Dataset per grid,
    each stacked along time in time order, and the files skipped with
    their reasons. Only headers are read here. chunks: {"rows": n,
    "columns": m} for the dask chunks of each scene (whole scenes by
    default). progress: True for a bar on stderr, a file object for one
    there, False for none; by default one on a terminal once the scan
    takes more than two seconds."""
    paths = _paths(paths_or_glob)
    chunks = dict(chunks or {})
    unknown = set(chunks) - {"rows", "columns"}
    if unknown:
        raise ValueError(f"chunks name no dimension of a scene: {sorted(unknown)}")
    bar = _Progress(len(paths), progress)
    groups, skipped = {}, []
    try:
        for path in paths:
            try:
                scene = _scan(os.path.abspath(path))
            except (OSError, MarivueError, ValueError) as error:
                skipped.append((path, str(error)))
            else:
                groups.setdefault(scene.grid, []).append(scene)
            bar.step()
    finally:
        bar.finish()
    key = f"archive:{uuid.uuid4().hex}"
    for scenes in groups.values():
        scenes.sort(key=lambda scene: scene.sort_key)
        scenes[:] = _once(scenes, skipped)
    ordered = sorted(groups.values(), key=lambda scenes: (-len(scenes), scenes[0].path))
    datasets = [_group_dataset(scenes, key, chunks) for scenes in ordered]
    return Archive(datasets, skipped, key)


def _once(scenes, skipped):
    """The scenes of a group in time order, each once: a file of the same
    satellite and orbit start as one before it (a copy, or the plain and
    the compressed file of one scene) goes to `skipped`, so that no scene
    counts twice in a stack or its mean. The first by path stays."""
    kept, first_of = [], {}
    for scene in scenes:
        satellite = scene.attributes.get("satellite_id")
        earlier = first_of.setdefault((scene.start, satellite), scene)
        if earlier is not scene:
            skipped.append((scene.path, f"the same scene as {earlier.path} (satellite "
                                        f"{satellite}, orbit start {_iso_of(scene.start)})"))
            continue
        kept.append(scene)
    return kept


__all__ = ["Archive", "open_archive"]
