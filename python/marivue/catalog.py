"""A STAC 1.0.0 catalogue of an archive of scenes, from their headers, with
a thumbnail of each and a map page.

    marivue.catalog.write("archive/", "catalogue/")

writes catalogue/catalog.json, one item per scene beside it
(catalogue/<id>.json, its thumbnail catalogue/<id>.png), and the map page
catalogue/index.html with its scripts in catalogue/map/. Everything in an
item is the library's answer: the place from its geolocation, the times
from the orbit words, the kind and units from the quantity.

Footprints. Both projections have meridians for their west and east
edges and parallels for their north and south edges, so the footprint is
the outer edge of the pixel grid in longitude and latitude, its corners
the library's edges. Along the parallels, vertices are added at pixel
centres, close enough that the great circle between two neighbours (how
a geodesic client draws an edge) strays less than a pixel's height from
the parallel; along the meridians, which are great circles, at most 32
steps. A scene across 180 degrees is a MultiPolygon of its two parts, cut
at the antimeridian, with a bbox whose west is greater than its east
(RFC 7946, section 5.2). Polar and unmapped scenes, and headers whose
extent cannot be placed, are items with a null geometry and no bbox.

Thumbnails are drawn as mv2img draws the scene with its defaults: the
colour map and range of the kind, the bad-data colour, row 0 (north) at
the top, sampled to at most 256 pixels on the longer side. The colours,
range and value mapping come from render_tables.json, which the build
writes from the renderer's own tables (renderer/render_tables.cpp).

Updates. The catalogue folder keeps .marivue-catalog.json: for each file,
its size, modification time and inode when it was catalogued. A rerun
describes again only the files that are new or changed, drops the items
of files no longer in the archive, and rewrites catalog.json and the map
page. Every file is written under a hidden name and renamed into place.
"""
import datetime
import hashlib
import json
import math
import os
import re
import shutil
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _scenes
from ._library import MarivueError
from ._scenes import Skipped, Stamp

STAC_VERSION = "1.0.0"
EXTENSIONS = {
    "proj": "https://stac-extensions.github.io/projection/v1.1.0/schema.json",
    "eo": "https://stac-extensions.github.io/eo/v1.1.0/schema.json",
    "sat": "https://stac-extensions.github.io/sat/v1.0.0/schema.json",
    "timestamps": "https://stac-extensions.github.io/timestamps/v1.1.0/schema.json",
}
DATASET_MEDIA_TYPE = "application/x-marivue"
STATE_FILE = ".marivue-catalog.json"
THUMBNAIL_SIZE = 256
PACKAGE = os.path.dirname(os.path.abspath(__file__))

# The channels' bands: centre wavelength and width in micrometres, and
# the eo extension's common name where one fits.
BANDS = {
    "avhrr_ch1": (0.63, 0.1, "red"),
    "avhrr_ch2": (0.8625, 0.275, "nir"),
    "avhrr_ch3": (3.74, 0.38, None),
    "avhrr_ch4": (10.8, 1.0, "lwir11"),
    "avhrr_ch5": (12.0, 1.0, "lwir12"),
}
UNDEFINED = "undefined"


# --- Files -------------------------------------------------------------------

def write_atomic(path, data):
    """Writes `data` (bytes or str) to a hidden name beside `path` and
    renames it into place, so that `path` holds either its old content or
    all of the new."""
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as stream:
            stream.write(data.encode() if isinstance(data, str) else data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _json(value):
    return json.dumps(value, ensure_ascii=False, allow_nan=False) + "\n"


# --- Footprints --------------------------------------------------------------

def _great_circle_midpoint_latitude(latitude, delta_longitude):
    """The latitude of the great circle between two points of `latitude`
    that are `delta_longitude` apart, halfway between them (degrees)."""
    phi = math.radians(latitude)
    return math.degrees(math.atan(math.tan(phi) / math.cos(math.radians(delta_longitude) / 2)))


def _parallel_step(geo, latitude, pixel_height):
    """Columns between vertices on the parallel `latitude`: the largest
    power-of-two fraction of the width whose great circles stay within
    `pixel_height` degrees of it."""
    width = geo.east - geo.west
    step = geo.columns
    while step > 1:
        delta = width * step / geo.columns
        if delta < 180 and abs(_great_circle_midpoint_latitude(latitude, delta) - latitude) < pixel_height:
            break
        step = max(1, step // 2)
    return step


def _edges(geo):
    """The vertices of the footprint's edges: longitudes along the
    parallels, west to east, and latitudes along the meridians, north to
    south, both with the outer edges at their ends."""
    north_height = 2 * (geo.north - geo.latitudes[0])
    south_height = 2 * (geo.latitudes[-1] - geo.south)
    step = min(_parallel_step(geo, geo.north, north_height),
               _parallel_step(geo, geo.south, south_height))
    longitudes = [geo.west] + [float(x) for x in geo.longitudes[step - 1:-1:step]] + [geo.east]
    row_step = max(1, math.ceil(geo.rows / 32))
    latitudes = [geo.north] + [float(y) for y in geo.latitudes[row_step - 1:-1:row_step]] + [geo.south]
    return _unique(longitudes), _unique(latitudes)


def _unique(values):
    out = []
    for v in values:
        if not out or v != out[-1]:
            out.append(v)
    return out


def _ring(longitudes, latitudes):
    """A closed counterclockwise ring: the south edge west to east, the
    east edge up, the north edge back, the west edge down."""
    south, north = latitudes[-1], latitudes[0]
    ring = [[x, south] for x in longitudes]
    ring += [[longitudes[-1], y] for y in reversed(latitudes[1:-1])]
    ring += [[x, north] for x in reversed(longitudes)]
    ring += [[longitudes[0], y] for y in latitudes[1:-1]]
    ring.append(list(ring[0]))
    return ring


def footprint(geo):
    """(geometry, bbox) of a Geolocation, as GeoJSON in longitude and
    latitude; see the module's text."""
    longitudes, latitudes = _edges(geo)
    shift = 0.0
    if longitudes[0] >= 180:
        shift = -360.0
    elif longitudes[0] < -180:
        shift = 360.0
    longitudes = [x + shift for x in longitudes]
    west, east = longitudes[0], longitudes[-1]
    bbox = [west, geo.south, east, geo.north]
    if east <= 180:
        return {"type": "Polygon", "coordinates": [_ring(longitudes, latitudes)]}, bbox
    western = [x for x in longitudes if x < 180] + [180.0]
    eastern = [-180.0] + [x - 360 for x in longitudes if x > 180]
    bbox[2] = east - 360
    return {"type": "MultiPolygon",
            "coordinates": [[_ring(western, latitudes)], [_ring(eastern, latitudes)]]}, bbox


# --- Thumbnails --------------------------------------------------------------

_tables = None


def render_tables():
    """The renderer's colour tables by kind (render_tables.json)."""
    global _tables
    if _tables is None or _tables[0] != PACKAGE:
        path = os.path.join(PACKAGE, "render_tables.json")
        try:
            with open(path) as stream:
                _tables = (PACKAGE, json.load(stream))
        except OSError as error:
            raise RuntimeError(f"{path}: {error.strerror}: the package was built without the "
                               "renderer's colour tables (build it with CMake)") from None
    return _tables[1]


def render_kind(scene):
    """The renderer's kind of a scene, as mv2img chooses it."""
    if scene.kind == "ancillary":
        return "scan_time" if scene.variable == "scan_time" else "angle"
    return scene.kind


def colour_indices(values, kind):
    """(indices, palette) of float32 `values` as mv2img colours them with
    the kind's defaults: palette entry k for data colour k, the last for
    bad data; palette as [[r, g, b], ...]."""
    table = render_tables()[kind]
    n = len(table["colours"])
    scale = np.float64(np.float32(table["scale"]))
    offset = np.float64(np.float32(table["offset"]))
    with np.errstate(invalid="ignore", over="ignore"):
        x = (scale * values.astype(np.float64) + offset).astype(np.float32).astype(np.float64)
        k = np.sign(x) * np.floor(np.abs(x) + 0.5)  # half away from zero
        bad = (values == np.float32(-999.0)) | np.isnan(x) | (k < 0)
        slot = np.clip(np.nan_to_num(k, nan=0), 0, n - 1).astype(np.uint8)
    slot[bad] = n
    return slot, table["colours"] + [table["bad"]]


def colour_image(values, kind):
    """RGB bytes (rows x columns x 3) of float32 `values` as mv2img colours
    them with the kind's defaults."""
    indices, palette = colour_indices(values, kind)
    return np.array(palette, np.uint8)[indices]


def thumbnail(scene, size=THUMBNAIL_SIZE):
    """The scene drawn as mv2img draws it, every k-th row and column so
    that the longer side has at most `size` pixels: PNG bytes."""
    import io

    from PIL import Image

    from .dataset import Dataset
    step = max(1, math.ceil(max(scene.rows, scene.columns) / size))
    rows = range(0, scene.rows, step)
    values = np.empty((len(rows), math.ceil(scene.columns / step)), np.float32)
    with Dataset(scene.path, attributes=False) as dataset:
        if not scene.compressed:
            for i, r in enumerate(rows):
                values[i] = dataset.read(scene.variable, (r, 0), (1, scene.columns))[0, ::step]
        else:
            # Compressed rows are expanded in order whatever is asked, so
            # bands of about 4 MiB, whole rows, cost less than a call a row.
            band = max(1, (1 << 20) // scene.columns // step) * step
            for first in range(0, scene.rows, band):
                count = min(band, scene.rows - first)
                block = dataset.read(scene.variable, (first, 0), (count, scene.columns))
                values[first // step:(first + count + step - 1) // step] = block[::step, ::step]
    indices, palette = colour_indices(values, render_kind(scene))
    image = Image.fromarray(indices, "P")
    image.putpalette([c for rgb in palette for c in rgb])
    stream = io.BytesIO()
    image.save(stream, "PNG")  # a palette image, as mv2img's
    return stream.getvalue()


# --- Items -------------------------------------------------------------------

def _iso(time):
    seconds, milliseconds = time
    instant = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds, milliseconds=milliseconds)
    return instant.strftime("%Y-%m-%dT%H:%M:%S.") + f"{milliseconds:03d}Z"


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def item_id(relative, taken):
    """An item id from a file's name in the archive: its path with / as -,
    without the suffix; a short hash of the path is added where that id is
    taken or would be one of the catalogue's own files."""
    stem = os.path.splitext(relative)[0]
    base = re.sub(r"[^A-Za-z0-9._-]+", "_", stem.replace(os.sep, "-")).strip("._") or "scene"
    if base in taken or base in ("catalog", "index", "map"):
        base += "-" + hashlib.sha1(relative.encode()).hexdigest()[:8]
    return base


def make_item(scene, identifier, output, stamp, published=None):
    """The STAC item of a Scene, with links and assets relative to the
    catalogue folder `output`."""
    a = scene.attributes
    start = _iso(scene.start)
    end = _iso(scene.end) if scene.end is not None and scene.end >= scene.start else start
    properties = {"datetime": start, "start_datetime": start, "end_datetime": end}
    extensions = ["proj", "timestamps"]
    satellite = a.get("satellite_id")
    if satellite and satellite != UNDEFINED:
        properties["platform"] = satellite
        properties["constellation"] = satellite.rsplit("-", 1)[0]
    channel = a.get("channel_number")
    if isinstance(channel, str) and channel.startswith("avhrr_"):
        properties["instruments"] = ["avhrr"]
    if a.get("orbit_type") in ("ascending", "descending"):
        properties["sat:orbit_state"] = a["orbit_type"]
        extensions.append("sat")
    geo = scene.geolocation
    if geo is not None:
        g = geo.geotransform
        properties["proj:epsg"] = geo.epsg
        properties["proj:transform"] = [g[1], g[2], g[0], g[4], g[5], g[3]]
        geometry, bbox = footprint(geo)
    else:
        properties["proj:epsg"] = None
        geometry, bbox = None, None
    properties["proj:shape"] = [scene.rows, scene.columns]
    band = BANDS.get(scene.variable)
    if scene.kind in ("visible", "infrared") and band:
        entry = {"name": scene.variable, "center_wavelength": band[0], "full_width_half_max": band[1]}
        if band[2]:
            entry["common_name"] = band[2]
        properties["eo:bands"] = [entry]
        extensions.append("eo")
    now = _now()
    properties.update({
        "published": published or now, "updated": now,
        "marivue:kind": scene.kind, "marivue:variable": scene.variable,
        "marivue:units": scene.quantity["units"], "marivue:projection": a.get("projection_type"),
    })
    if scene.quantity.get("standard_name"):
        properties["marivue:standard_name"] = scene.quantity["standard_name"]
    if geo is None:
        properties["marivue:no_geolocation"] = scene.no_geolocation
    data = {"href": os.path.relpath(scene.path, output).replace(os.sep, "/"),
            "type": DATASET_MEDIA_TYPE, "roles": ["data"],
            "title": f"{scene.kind} dataset, {scene.rows} x {scene.columns}",
            "file:size": stamp.size}
    if band and "eo:bands" in properties:
        data["eo:bands"] = properties["eo:bands"]
    item = {
        "type": "Feature", "stac_version": STAC_VERSION,
        "stac_extensions": [EXTENSIONS[e] for e in extensions],
        "id": identifier, "geometry": geometry,
    }
    if bbox is not None:
        item["bbox"] = bbox
    item.update({
        "properties": properties,
        "links": [{"rel": "root", "href": "./catalog.json", "type": "application/json"},
                  {"rel": "parent", "href": "./catalog.json", "type": "application/json"},
                  {"rel": "self", "href": f"./{identifier}.json", "type": "application/geo+json"}],
        "assets": {"data": data,
                   "thumbnail": {"href": f"./{identifier}.png", "type": "image/png",
                                 "roles": ["thumbnail"], "title": "thumbnail"}},
    })
    return item


# --- The catalogue -----------------------------------------------------------

class Report:
    """What a run did: items written, items kept unchanged, files skipped
    with their reasons, items removed."""

    def __init__(self):
        self.written, self.unchanged, self.removed = [], [], []
        self.skipped = []  # (path, reason)

    @property
    def failed(self):
        return bool(self.skipped)


def _catalogue_one(path, output, identifier, published):
    stamp = Stamp.of(path)
    scene = _scenes.describe(path)
    item = make_item(scene, identifier, output, stamp, published)
    write_atomic(os.path.join(output, f"{identifier}.png"), thumbnail(scene))
    write_atomic(os.path.join(output, f"{identifier}.json"), _json(item))
    return stamp, item


def write(archive, output, workers=None, progress=None, on_skip=None, title=None):
    """Writes or updates the catalogue of `archive` in the folder `output`;
    returns a Report. `progress(done, total)` and `on_skip(path, reason)`
    are called as the work goes. The archive's files are only read."""
    _check_package()
    paths = _scenes.find(archive)
    root = _scenes.archive_root(archive, paths)
    output = os.path.abspath(output)
    os.makedirs(output, exist_ok=True)
    state_path = os.path.join(output, STATE_FILE)
    try:
        with open(state_path) as stream:
            previous = json.load(stream).get("files", {})
    except (OSError, ValueError):
        previous = {}
    report = Report()
    files, jobs, taken = {}, [], set()
    for entry in previous.values():
        taken.add(entry["id"])
    for path in paths:
        relative = os.path.relpath(path, root)
        if os.path.commonpath([path, output]) == output:
            continue  # the catalogue's own files, where it lies inside the archive
        old = previous.get(relative)
        try:
            stamp = Stamp.of(path)
        except (OSError, Skipped) as error:
            reason = getattr(error, "strerror", None) or str(error)
            report.skipped.append((path, reason))
            if on_skip:
                on_skip(path, reason)
            continue
        if old and Stamp(*old["stamp"]) == stamp and all(
                os.path.exists(os.path.join(output, f"{old['id']}.{s}")) for s in ("json", "png")):
            files[relative] = old
            report.unchanged.append(path)
            continue
        identifier = old["id"] if old else item_id(relative, taken)
        taken.add(identifier)
        published = None
        if old:
            try:
                with open(os.path.join(output, f"{identifier}.json")) as stream:
                    published = json.load(stream)["properties"].get("published")
            except (OSError, ValueError, KeyError):
                pass
        jobs.append((relative, path, identifier, published))

    total, done = len(jobs), 0
    if progress:
        progress(0, total)
    with ThreadPoolExecutor(max_workers=workers or min(8, os.cpu_count() or 1)) as pool:
        futures = [(relative, path, pool.submit(_catalogue_one, path, output, identifier, published))
                   for relative, path, identifier, published in jobs]
        for relative, path, future in futures:
            try:
                stamp, item = future.result()
                files[relative] = {"id": item["id"], "stamp": list(stamp)}
                report.written.append(path)
            except Skipped as why:
                report.skipped.append((path, str(why)))
                if on_skip:
                    on_skip(path, str(why))
            except (OSError, MarivueError) as error:
                # A scene whose header reads but whose image does not.
                reason = (error.strerror if isinstance(error, OSError) else None) or str(error)
                report.skipped.append((path, reason))
                if on_skip:
                    on_skip(path, reason)
            done += 1
            if progress:
                progress(done, total)

    # Items of files that are gone, or that now fail, leave the catalogue.
    kept_ids = {entry["id"] for entry in files.values()}
    for relative, entry in previous.items():
        if entry["id"] not in kept_ids:
            report.removed.append(relative)
            for suffix in ("json", "png"):
                try:
                    os.unlink(os.path.join(output, f"{entry['id']}.{suffix}"))
                except FileNotFoundError:
                    pass

    items = []
    for relative in sorted(files):
        with open(os.path.join(output, f"{files[relative]['id']}.json")) as stream:
            items.append(json.load(stream))
    items.sort(key=lambda i: (i["properties"]["datetime"], i["id"]))
    catalog = {
        "type": "Catalog", "stac_version": STAC_VERSION, "stac_extensions": [],
        "id": os.path.basename(root) or "archive",
        "title": title or f"Scenes of {os.path.basename(root) or root}",
        "description": f"{len(items)} scenes of the archive {root}, catalogued by marivue.",
        "links": [{"rel": "root", "href": "./catalog.json", "type": "application/json"},
                  {"rel": "self", "href": "./catalog.json", "type": "application/json"}]
                 + [{"rel": "item", "href": f"./{i['id']}.json", "type": "application/geo+json",
                     "title": i["properties"]["datetime"]} for i in items],
    }
    write_map_page(output, items, catalog["title"])
    write_atomic(state_path, _json({"root": root, "files": files}))
    write_atomic(os.path.join(output, "catalog.json"), _json(catalog))
    return report


# --- The map page ------------------------------------------------------------

MAP_FILES = ("leaflet.js", "leaflet.css", "map.js", "map.css")


def _check_package():
    """Raises RuntimeError before anything is written when the package
    lacks what the build adds for the catalogue (a package built by pip
    from the library alone): the colour tables and the map page's files."""
    render_tables()
    missing = [name for name in MAP_FILES + ("index.html",)
               if not os.path.exists(os.path.join(PACKAGE, "map", name))]
    if missing:
        raise RuntimeError(f"{os.path.join(PACKAGE, 'map')}: {', '.join(missing)} missing: the package "
                           "was built without the map page's files (build it with CMake)")


def write_map_page(output, items, title):
    """index.html with its scripts in map/: Leaflet and the page's own,
    from the package, and items.js, the items for the page (a page opened
    from the file system may not fetch the JSON files beside it)."""
    source = os.path.join(PACKAGE, "map")
    target = os.path.join(output, "map")
    os.makedirs(target, exist_ok=True)
    for name in MAP_FILES:
        path = os.path.join(source, name)
        if not os.path.exists(path):
            raise RuntimeError(f"{path} is missing: the package was built without the map page's files")
        with open(path, "rb") as stream:
            write_atomic(os.path.join(target, name), stream.read())
    summary = [{"id": i["id"], "geometry": i["geometry"], "bbox": i.get("bbox"),
                "properties": i["properties"], "thumbnail": i["assets"]["thumbnail"]["href"],
                "data": i["assets"]["data"]["href"]} for i in items]
    write_atomic(os.path.join(target, "items.js"),
                 "window.MARIVUE_ITEMS = " + json.dumps(summary, allow_nan=False) + ";\n")
    with open(os.path.join(source, "index.html")) as stream:
        page = stream.read().replace("@TITLE@", _html(title))
    write_atomic(os.path.join(output, "index.html"), page)


def _html(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


__all__ = ["write", "footprint", "make_item", "thumbnail", "colour_image", "Report"]
