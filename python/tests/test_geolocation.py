"""Place and time: marivue.geolocate against the convention's formulas
written out here, the CF coordinates of the xarray view as rioxarray,
matplotlib and GDAL read them, and datasets that have no geolocation."""
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

import marivue
from conftest import ROOT, get_word, set_word

PROJECTION_TYPE, START_LATITUDE, END_LATITUDE, START_LONGITUDE, END_LONGITUDE = 6, 8, 10, 12, 14
MERCATOR, POLAR, LINEAR, UNMAPPED = 1, 2, 3, 0
RADIUS = 6378137.0


def variant(samples, tmp_path, name, **words):
    """A copy of the plain infrared sample with header words changed."""
    path = tmp_path / f"{name}.mvd"
    shutil.copyfile(samples["infrared_plain"], path)
    for offset, value in words.items():
        set_word(path, int(offset), value)
    return path


def header_extent(path):
    """(north, south, west, east) from the header words, as the convention
    reads them."""
    first, second = get_word(path, START_LATITUDE) / 128, get_word(path, END_LATITUDE) / 128
    west, east = get_word(path, START_LONGITUDE) / 128, get_word(path, END_LONGITUDE) / 128
    return max(first, second), min(first, second), west, east if east > west else east + 360


def mercator_y(latitude):
    return math.log(math.tan(math.pi / 4 + math.radians(latitude) / 2))


def expected_centres(path, rows, columns, projection):
    """Latitudes of row centres (row 0 north) and longitudes of column
    centres, from the outer edges."""
    north, south, west, east = header_extent(path)
    fraction = (np.arange(rows) + 0.5) / rows
    if projection == "linear":
        latitudes = north - fraction * (north - south)
    else:
        y = mercator_y(north) - fraction * (mercator_y(north) - mercator_y(south))
        latitudes = np.degrees(2 * np.arctan(np.exp(y)) - np.pi / 2)
    longitudes = west + (np.arange(columns) + 0.5) * (east - west) / columns
    return latitudes, longitudes


@pytest.fixture
def scenes(samples, tmp_path):
    """The mercator sample, a linear one, one across 180 degrees and one
    in the southern hemisphere with its latitudes in the other order."""
    return {
        "mercator": samples["infrared_plain"],
        "linear": variant(samples, tmp_path, "linear", **{str(PROJECTION_TYPE): LINEAR}),
        "across_180": variant(samples, tmp_path, "across", **{
            str(PROJECTION_TYPE): LINEAR, str(START_LONGITUDE): 170 * 128,
            str(END_LONGITUDE): -170 * 128}),
        "south": variant(samples, tmp_path, "south", **{
            str(START_LATITUDE): -20 * 128, str(END_LATITUDE): -35 * 128}),
    }


@pytest.mark.parametrize("name", ["mercator", "linear", "across_180", "south"])
def test_geolocate_follows_the_convention(scenes, name):
    path = scenes[name]
    geo = marivue.geolocate(path)
    projection = "mercator" if name in ("mercator", "south") else "linear"
    assert (geo.projection, geo.epsg) == (projection, 3857 if projection == "mercator" else 4326)
    assert (geo.rows, geo.columns) == (300, 400)
    assert (geo.north, geo.south, geo.west, geo.east) == header_extent(path)
    latitudes, longitudes = expected_centres(path, 300, 400, projection)
    np.testing.assert_allclose(geo.latitudes, latitudes, rtol=0, atol=1e-6)
    np.testing.assert_allclose(geo.longitudes, longitudes, rtol=0, atol=1e-6)
    # The geotransform's pixel centres are the same places.
    g = geo.geotransform
    x = g[0] + (np.arange(400) + 0.5) * g[1]
    y = g[3] + (np.arange(300) + 0.5) * g[5]
    if projection == "mercator":
        x, y = np.degrees(x / RADIUS), np.degrees(2 * np.arctan(np.exp(y / RADIUS)) - np.pi / 2)
    np.testing.assert_allclose(x, geo.longitudes, rtol=0, atol=1e-9)
    np.testing.assert_allclose(y, geo.latitudes, rtol=0, atol=1e-9)
    with marivue.open(path) as dataset:  # an open dataset gives the same
        again = marivue.geolocate(dataset)
    np.testing.assert_array_equal(again.latitudes, geo.latitudes)


def test_geolocate_across_180_increases_past_it(scenes):
    geo = marivue.geolocate(scenes["across_180"])
    assert (geo.west, geo.east) == (170.0, 190.0)
    assert np.all(np.diff(geo.longitudes) > 0)
    assert geo.longitudes[0] == pytest.approx(170.025) and geo.longitudes[-1] == pytest.approx(189.975)


def test_crs_texts_are_the_epsg_systems(scenes):
    from pyproj import CRS
    for name, epsg in (("mercator", 3857), ("linear", 4326)):
        geo = marivue.geolocate(scenes[name])
        assert CRS.from_wkt(geo.crs_wkt) == CRS.from_epsg(epsg)
        assert CRS.from_proj4(geo.crs_proj).to_epsg(min_confidence=70) == epsg


@pytest.mark.parametrize("name,words,code", [
    ("polar", {PROJECTION_TYPE: POLAR}, 52),
    ("unmapped", {PROJECTION_TYPE: UNMAPPED}, 52),
    ("equal_latitudes", {END_LATITUDE: 45 * 128, START_LATITUDE: 45 * 128}, 53),
    ("mercator_pole", {END_LATITUDE: 90 * 128}, 53),
])
def test_no_geolocation_no_coordinates(samples, tmp_path, name, words, code):
    path = variant(samples, tmp_path, name, **{str(k): v for k, v in words.items()})
    with pytest.raises(marivue.MarivueError) as caught:
        marivue.geolocate(path)
    assert caught.value.code == code
    with xr.open_dataset(path, engine="marivue") as ds:
        assert set(ds.variables) == {"avhrr_ch4", "graphics", "time"}
        assert set(ds.coords) == {"time"}
        assert "grid_mapping" not in ds["avhrr_ch4"].attrs
        assert ds.attrs["time_coverage_end"] == "1999-11-08T19:06:41.905Z"


@pytest.mark.parametrize("name", ["mercator", "linear"])
def test_cf_coordinates_and_grid_mapping(scenes, name):
    geo = marivue.geolocate(scenes[name])
    with xr.open_dataset(scenes[name], engine="marivue") as ds:
        latitude, longitude = ds["latitude"], ds["longitude"]
        assert latitude.dims == ("rows",) and longitude.dims == ("columns",)
        assert {k: latitude.attrs[k] for k in ("standard_name", "units", "axis")} == {
            "standard_name": "latitude", "units": "degrees_north", "axis": "Y"}
        assert {k: longitude.attrs[k] for k in ("standard_name", "units", "axis")} == {
            "standard_name": "longitude", "units": "degrees_east", "axis": "X"}
        np.testing.assert_array_equal(latitude.values, geo.latitudes)
        np.testing.assert_array_equal(longitude.values, geo.longitudes)
        mapping = ds["spatial_ref"].attrs
        assert mapping["grid_mapping_name"] == ("mercator" if name == "mercator" else "latitude_longitude")
        assert mapping["crs_wkt"] == mapping["spatial_ref"] == geo.crs_wkt
        for var in ("avhrr_ch4", "graphics"):
            assert ds[var].attrs["grid_mapping"] == "spatial_ref"
            assert ds[var].encoding["coordinates"] == "latitude longitude"
        # The dimension coordinates are the projection's.
        units = "m" if name == "mercator" else "degrees_north"
        assert (ds["rows"].attrs["axis"], ds["rows"].attrs["units"]) == ("Y", units)
        assert ds["columns"].attrs["axis"] == "X"
        np.testing.assert_array_equal(ds["rows"].values, geo.y)
        np.testing.assert_array_equal(ds["columns"].values, geo.x)


@pytest.mark.parametrize("name,epsg", [("mercator", 3857), ("linear", 4326)])
def test_rioxarray_finds_crs_and_transform(scenes, name, epsg):
    import rioxarray  # noqa: F401  (registers the .rio accessor)
    from affine import Affine
    geo = marivue.geolocate(scenes[name])
    with xr.open_dataset(scenes[name], engine="marivue") as ds:
        assert ds.rio.crs.to_epsg() == epsg
        assert ds["avhrr_ch4"].rio.crs.to_epsg() == epsg
        assert ds.rio.transform().almost_equals(Affine.from_gdal(*geo.geotransform), precision=1e-6)
        left, bottom, right, top = ds.rio.reproject("EPSG:4326").rio.bounds()
    north, south, west, east = header_extent(scenes[name])
    # The reprojected grid covers the extent to within one of its pixels.
    pixel = (east - west) / 400
    assert abs(left - west) < pixel and abs(right - east) < pixel
    assert abs(top - north) < 2 * pixel and abs(bottom - south) < 2 * pixel


def test_plot_draws_north_up(scenes):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    with xr.open_dataset(scenes["mercator"], engine="marivue") as ds:
        data = ds["avhrr_ch4"]
        data.plot()
        axes = plt.gca()
        mesh = axes.collections[0]
        corners = mesh.get_coordinates()  # (rows + 1, columns + 1, 2)
        first_row = data.isel(rows=0).values
    plt.close("all")
    assert not axes.yaxis_inverted()
    # The first row is plotted between the two highest lines of corners.
    assert corners[0, 0, 1] > corners[1, 0, 1] > corners[-1, 0, 1]
    np.testing.assert_array_equal(np.ma.filled(mesh.get_array().reshape(300, 400)[0], np.nan), first_row)


@pytest.mark.parametrize("name,epsg", [("mercator", 3857), ("linear", 4326)])
def test_to_netcdf_placed_by_gdal(scenes, tmp_path, name, epsg):
    target = tmp_path / f"{name}.nc"
    with xr.open_dataset(scenes[name], engine="marivue") as ds:
        ds.to_netcdf(target)
    run = subprocess.run(["gdalinfo", "-json", f'NETCDF:"{target}":avhrr_ch4'],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    info = json.loads(run.stdout)
    assert f'ID["EPSG",{epsg}]' in info["coordinateSystem"]["wkt"]
    north, south, west, east = header_extent(scenes[name])
    corners = np.array(info["wgs84Extent"]["coordinates"][0][:4])
    np.testing.assert_allclose(corners, [[west, north], [west, south], [east, south], [east, north]],
                               rtol=0, atol=1e-7)


def test_time_to_the_millisecond_and_orbit_end(samples):
    with xr.open_dataset(samples["visible"], engine="marivue") as ds:
        assert ds["time"].values == np.datetime64("1999-11-08T18:52:17.340")
        assert ds.attrs["time_coverage_start"] == "1999-11-08T18:52:17.340Z"
        assert ds.attrs["time_coverage_end"] == "1999-11-08T19:06:41.905Z"


def test_map_script_draws_a_picture(samples, tmp_path):
    """docs/make_map.py, which makes the README's map, still runs."""
    target = tmp_path / "map.png"
    run = subprocess.run([sys.executable, str(ROOT / "docs" / "make_map.py"), str(samples["visible"]),
                          str(target)], capture_output=True, text=True, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_damaged_orbit_times_still_open(samples, tmp_path):
    """An orbit end in year -1, which names no time, gives no
    time_coverage_end, and the view opens."""
    path = variant(samples, tmp_path, "damaged", **{"124": -1})  # orbit_end_year
    with xr.open_dataset(path, engine="marivue") as ds:
        assert "time_coverage_end" not in ds.attrs
        assert ds.attrs["time_coverage_start"] == "1999-11-08T18:52:17.340Z"
