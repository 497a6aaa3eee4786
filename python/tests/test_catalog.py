"""The marivue command's catalogue: STAC items checked against the core
and extension schemas (written from STAC's own field tables, in
stac_schemas/), footprints against formulas of their own, times against
the header words, thumbnails against mv2img's image, an update after the
archive grows, and the command's statuses."""
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

import jsonschema
import numpy as np
import pytest

import marivue
from marivue import catalog as stac
from archive_scenes import BROKEN, SCENES, make_archive
from conftest import make_scene, program

SCHEMAS = Path(__file__).parent / "stac_schemas"
R = 6378137.0


def run_marivue(*args):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "marivue", *map(str, args)], capture_output=True,
                          text=True, env=env)


@pytest.fixture(scope="module")
def archive(samples, tmp_path_factory):
    return make_archive(samples, tmp_path_factory.mktemp("archive") / "scenes")


@pytest.fixture(scope="module")
def catalogue(archive, tmp_path_factory):
    output = tmp_path_factory.mktemp("catalogue") / "out"
    result = run_marivue("catalog", archive["mercator"].parent, output)
    items = {}
    for path in output.glob("*.json"):
        if path.name != "catalog.json" and not path.name.startswith("."):
            item = json.loads(path.read_text())
            items[item["id"]] = item
    by_role = {role: items[os.path.splitext(os.path.relpath(archive[role], archive["mercator"].parent))[0]
                           .replace(os.sep, "-")] for role in SCENES}
    return output, result, by_role


def schema(name):
    return json.loads((SCHEMAS / name).read_text())


EXTENSION_SCHEMAS = {s["$id"]: s for s in map(schema, ("projection.json", "eo.json", "sat.json",
                                                       "timestamps.json"))}


def test_catalogue_validates_and_skips_the_damaged(archive, catalogue):
    output, result, items = catalogue
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    damaged = [l for l in lines if str(archive["damaged"]) in l]
    assert len(damaged) == 1 and "skipped" in damaged[0] and "cut short" in damaged[0]
    assert any(str(archive["text"]) in l and "not a dataset" in l for l in lines)
    assert "6 scenes" in lines[-1] and "2 skipped" in lines[-1]

    catalog = json.loads((output / "catalog.json").read_text())
    jsonschema.Draft7Validator(schema("catalog.json")).validate(catalog)
    children = [l["href"] for l in catalog["links"] if l["rel"] == "item"]
    assert sorted(children) == sorted(f"./{i['id']}.json" for i in items.values())
    core = jsonschema.Draft7Validator(schema("item.json"))
    for item in items.values():
        core.validate(item)
        for url in item["stac_extensions"]:
            jsonschema.Draft7Validator(EXTENSION_SCHEMAS[url]).validate(item)
        assert (output / item["assets"]["thumbnail"]["href"]).is_file()
        data = (output / item["assets"]["data"]["href"]).resolve()
        assert data.is_file() and item["assets"]["data"]["roles"] == ["data"]
    assert items["polar"]["geometry"] is None and "bbox" not in items["polar"]
    assert items["polar"]["properties"]["proj:epsg"] is None
    assert not list(output.glob(".*.tmp"))


def mercator_y(latitude):
    return R * math.log(math.tan(math.pi / 4 + math.radians(latitude) / 2))


def mercator_latitude(y):
    return math.degrees(2 * math.atan(math.exp(y / R)) - math.pi / 2)


def great_circle_midpoint(a, b):
    """The latitude halfway along the great circle between two (lon, lat)."""
    def vector(p):
        lon, lat = map(math.radians, p)
        return np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon), math.sin(lat)])
    m = vector(a) + vector(b)
    return math.degrees(math.asin(m[2] / np.linalg.norm(m)))


def header_extent(path):
    with marivue.open(path) as ds:
        a = ds.attributes
        return (float(a["start_latitude"]), float(a["end_latitude"]),
                float(a["start_longitude"]), float(a["end_longitude"]), ds.dimensions["rows"],
                ds.attributes["projection_type"])


@pytest.mark.parametrize("role", ["mercator", "linear", "across", "compressed"])
def test_footprints_follow_the_edges(archive, catalogue, role):
    item = catalogue[2][role]
    south, north, west, east, rows, projection = header_extent(archive[role])
    if projection == "mercator":
        y_north, y_south = mercator_y(north), mercator_y(south)
        centres = [mercator_latitude(y_north - (r + 0.5) * (y_north - y_south) / rows) for r in range(rows)]
    else:
        centres = [north - (r + 0.5) * (north - south) / rows for r in range(rows)]
    height = abs(centres[0] - centres[1])
    geometry = item["geometry"]
    if role == "across":
        assert geometry["type"] == "MultiPolygon" and len(geometry["coordinates"]) == 2
        assert item["bbox"] == pytest.approx([west, south, east, north])
        assert item["bbox"][0] > item["bbox"][2]
        rings = [polygon[0] for polygon in geometry["coordinates"]]
        assert [min(p[0] for p in rings[0]), max(p[0] for p in rings[0])] == pytest.approx([west, 180])
        assert [min(p[0] for p in rings[1]), max(p[0] for p in rings[1])] == pytest.approx([-180, east])
    else:
        assert geometry["type"] == "Polygon"
        assert item["bbox"] == pytest.approx([west, south, east, north])
        rings = geometry["coordinates"]
    for ring in rings:
        assert ring[0] == ring[-1] and len(ring) >= 5
        # Counterclockwise, as RFC 7946 asks of exterior rings.
        area = sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(ring, ring[1:]))
        assert area > 0
        for lon, lat in ring:
            assert -180 <= lon <= 180
            on_parallel = lat in (pytest.approx(north), pytest.approx(south))
            if not on_parallel:  # a vertex on a meridian edge lies at a row's centre
                assert min(abs(lat - c) for c in centres) < 1e-9
        for a, b in zip(ring, ring[1:]):
            if a[1] == b[1]:  # along a parallel: the great circle strays less than a pixel
                assert abs(great_circle_midpoint(a, b) - a[1]) < height


def test_times_and_properties(catalogue):
    items = catalogue[2]
    # make_scene sets the day; the samples' orbit runs 18:52:17.340 to 19:06:41.905.
    mercator = items["mercator"]["properties"]
    assert mercator["datetime"] == mercator["start_datetime"] == "1999-10-27T18:52:17.340Z"
    assert mercator["end_datetime"] == "1999-11-08T19:06:41.905Z"
    assert mercator["platform"] == "sorvan-14" and mercator["instruments"] == ["avhrr"]
    assert mercator["sat:orbit_state"] == "ascending"
    assert mercator["eo:bands"] == [{"name": "avhrr_ch4", "center_wavelength": 10.8,
                                     "full_width_half_max": 1.0, "common_name": "lwir11"}]
    assert items["visible"]["properties"]["eo:bands"][0]["center_wavelength"] == 0.63
    for role in ("mercator", "linear"):
        p = items[role]["properties"]
        geo = marivue.geolocate(catalogue[0] / items[role]["assets"]["data"]["href"])
        g = geo.geotransform
        assert p["proj:epsg"] == {"mercator": 3857, "linear": 4326}[role] == geo.epsg
        assert p["proj:transform"] == [g[1], g[2], g[0], g[4], g[5], g[3]]
        assert p["proj:shape"] == [300, 400]


@pytest.mark.parametrize("role", ["mercator", "compressed", "visible", "polar"])
def test_thumbnails_are_drawn_as_mv2img_draws(archive, catalogue, role, tmp_path):
    from PIL import Image
    item = catalogue[2][role]
    thumbnail = np.array(Image.open(catalogue[0] / item["assets"]["thumbnail"]["href"]).convert("RGB"))
    gif = tmp_path / "scene.gif"
    subprocess.run([program("mv2img"), "-o", str(gif), str(archive[role])], check=True)
    rows, columns = item["properties"]["proj:shape"]
    drawn = np.array(Image.open(gif).convert("RGB"))[11:11 + rows, 11:11 + columns]
    step = math.ceil(max(rows, columns) / 256)
    np.testing.assert_array_equal(thumbnail, drawn[::step, ::step])
    assert len(np.unique(thumbnail.reshape(-1, 3), axis=0)) > 20


def test_update_after_adding_scenes(samples, archive, tmp_path):
    folder = tmp_path / "grows"
    folder.mkdir()
    for role in ("mercator", "linear", "polar"):
        shutil.copy2(archive[role], folder)
    output = tmp_path / "catalogue"
    first = stac.write(folder, output)
    assert len(first.written) == 3 and not first.skipped
    before = {p.name: p.stat().st_mtime_ns for p in output.glob("*_30?.*")}
    published = json.loads((output / "linear_301.json").read_text())["properties"]["published"]

    make_scene(samples["infrared_plain"], folder / "later_320.mvd", 9, 320)
    (folder / "polar_303.mvd").unlink()
    shutil.copyfile(archive["across"], folder / "linear_301.mvd")  # replaced in place
    second = stac.write(folder, output)
    assert sorted(os.path.basename(p) for p in second.written) == ["later_320.mvd", "linear_301.mvd"]
    assert [os.path.basename(p) for p in second.unchanged] == ["mercator_300.mvd"]
    assert second.removed == ["polar_303.mvd"]
    assert not (output / "polar_303.json").exists() and not (output / "polar_303.png").exists()
    for name in ("mercator_300.json", "mercator_300.png"):
        assert (output / name).stat().st_mtime_ns == before[name]
    linear = json.loads((output / "linear_301.json").read_text())
    assert linear["geometry"]["type"] == "MultiPolygon" and linear["properties"]["published"] == published
    catalog = json.loads((output / "catalog.json").read_text())
    assert sorted(l["href"] for l in catalog["links"] if l["rel"] == "item") == [
        "./later_320.json", "./linear_301.json", "./mercator_300.json"]
    page = (output / "map" / "items.js").read_text()
    assert "later_320" in page and "polar_303" not in page


def digest(folder):
    return {p: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_command_statuses(archive, tmp_path):
    assert run_marivue("--help").returncode == 0
    script = Path(marivue.__file__).parents[1] / "bin" / "marivue"  # the staged console script
    if script.exists():
        assert "catalog" in subprocess.run([str(script), "--help"], capture_output=True, text=True,
                                           check=True).stdout
    for command in ("catalog", "convert"):
        result = run_marivue(command, "--help")
        assert result.returncode == 0 and "ARCHIVE" in result.stdout and "OUTPUT" in result.stdout
    assert run_marivue().returncode == 2
    assert run_marivue("convert", archive["mercator"], tmp_path / "x", "--to", "png").returncode == 2
    assert run_marivue("catalog", archive["mercator"], archive["text"]).returncode == 2

    folder = archive["mercator"].parent
    before = digest(folder)
    good = run_marivue("catalog", archive["mercator"], archive["linear"], tmp_path / "good")
    assert good.returncode == 0, good.stderr
    assert "2 scenes" in good.stderr and "skipped " not in good.stderr
    assert "[" not in good.stderr  # no progress bar when standard error is no terminal
    shown = run_marivue("catalog", "--progress", str(folder / "*_30[01].mvd"), tmp_path / "bar")
    assert shown.returncode == 0 and "2/2" in shown.stderr
    assert run_marivue("catalog", archive["damaged"], tmp_path / "bad").returncode == 1
    for command in (["catalog"], ["convert", "--to", "cog"]):  # a pattern that matches nothing
        empty = run_marivue(*command, str(folder / "*.nothing"), tmp_path / "none")
        assert empty.returncode == 1 and "no files" in empty.stderr
    assert digest(folder) == before


def test_a_package_without_its_tables_writes_nothing(archive, tmp_path, monkeypatch):
    # As a package built from the library alone would be.
    monkeypatch.setattr(stac, "PACKAGE", str(tmp_path / "package"))
    with pytest.raises(RuntimeError, match="colour tables"):
        stac.write(archive["mercator"], tmp_path / "out")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("west, east, expected", [
    # Header longitudes reach +-256 degrees: the bbox is brought into
    # -180..180, a scene across 180 either way cut there.
    (190, 200, [-170, -160]),
    (-190, -170, [170, -170]),
    (175, 185, [175, -175]),
])
def test_longitudes_beyond_180(samples, tmp_path, west, east, expected):
    from archive_scenes import LINEAR, place
    path = place(make_scene(samples["infrared_plain"], tmp_path / "scene.mvd", 1, 300),
                 LINEAR, 10, 20, west, east)
    geometry, bbox = stac.footprint(marivue.geolocate(path))
    assert [bbox[0], bbox[2]] == pytest.approx(expected)
    rings = [p[0] for p in geometry["coordinates"]] if geometry["type"] == "MultiPolygon" else geometry["coordinates"]
    assert geometry["type"] == ("MultiPolygon" if expected[0] > expected[1] else "Polygon")
    assert all(-180 <= lon <= 180 for ring in rings for lon, _ in ring)
