"""The driver as GIS users meet it: GDAL's programs (gdalinfo,
gdal_translate, gdalwarp) and Python readers (osgeo.gdal, rasterio,
rioxarray) load the plugin from GDAL_DRIVER_PATH. Values are judged
against the dataset library's own reads through the marivue package, and
places on the map against the header's extent by the documented
convention, computed here."""
import json
import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
import rasterio
import rioxarray
import xarray as xr
from osgeo import gdal

import marivue

gdal.UseExceptions()
BUILD = Path(os.environ.get("MARIVUE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
EARTH_RADIUS = 6378137.0

SAMPLES = ["gulf_stream_ir.mvd", "gulf_stream_ir_plain.mvd", "gulf_stream_vis.mvd",
           "gulf_stream_solzen.mvd", "gulf_stream_scantime.mvd", "gulf_stream_cloud.mvd"]
FIXTURES = ["infrared_compressed.mvd", "angle.mvd", "raw.mvd", "grid_mercator.mvd",
            "grid_linear.mvd", "polar.mvd", "unmapped.mvd"]


def built(relative):
    path = BUILD / relative
    if not path.exists():
        pytest.fail(f"{relative} not built in {BUILD}")
    return str(path)


@pytest.fixture(scope="session")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("data")
    subprocess.run([built("samples/make_samples"), str(folder)], check=True)
    subprocess.run([built("gdal/tests/gdal_fixtures"), str(folder)], check=True)
    return folder


def run(*command):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=120)


def gdalinfo_json(path, *options):
    result = run("gdalinfo", "-json", *options, path)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def library_read(path):
    """The data variable and graphics (or None) as the library reads them."""
    with marivue.Dataset(path) as dataset:
        data = dataset.read(dataset.data_variable)
        graphics = dataset.read("graphics") if "graphics" in dataset.variables else None
        return dataset, data, graphics


def mercator_y(latitude):
    return math.log(math.tan(math.pi / 4 + math.radians(latitude) / 2))


def expected_transform(attributes, rows, columns):
    """The geotransform that the header's outer edges give: the northern
    latitude at row 0, longitudes eastwards from start_longitude."""
    north = max(attributes["start_latitude"], attributes["end_latitude"])
    south = min(attributes["start_latitude"], attributes["end_latitude"])
    west = float(attributes["start_longitude"])
    east = float(attributes["end_longitude"])
    if east <= west:
        east += 360
    if attributes["projection_type"] == "linear":
        return [west, (east - west) / columns, 0, north, 0, (south - north) / rows], 4326
    to_x = EARTH_RADIUS * math.pi / 180
    top, bottom = EARTH_RADIUS * mercator_y(north), EARTH_RADIUS * mercator_y(south)
    return [west * to_x, (east - west) * to_x / columns, 0, top, 0, (bottom - top) / rows], 3857


@pytest.mark.parametrize("name", SAMPLES + FIXTURES)
def test_gdalinfo_json_of_every_kind(data, name):
    path = data / name
    info = gdalinfo_json(path, "-mdd", "IMAGERY")
    dataset, values, graphics = library_read(path)
    rows, columns = dataset.dimensions["rows"], dataset.dimensions["columns"]
    assert info["driverShortName"] == "Marivue"
    assert info["size"] == [columns, rows]

    bands = info["bands"]
    assert len(bands) == 1
    band = bands[0]
    assert band["description"] == dataset.data_variable
    assert band["colorInterpretation"] == "Gray"
    if values.dtype == np.uint8:
        assert band["type"] == "Byte" and "noDataValue" not in band
    else:
        assert band["type"] == "Float32" and band["noDataValue"] == -999.0
        with marivue.open(path, attributes=False) as reopened:
            assert band["unit"] == reopened.quantity(dataset.data_variable)["units"]
    if graphics is None:
        assert "SUBDATASETS" not in info["metadata"]
    else:
        subdatasets = info["metadata"]["SUBDATASETS"]
        assert subdatasets["SUBDATASET_1_NAME"] == f'MARIVUE:"{path}":data'
        assert subdatasets["SUBDATASET_2_NAME"] == f'MARIVUE:"{path}":graphics'
        planes = gdalinfo_json(subdatasets["SUBDATASET_2_NAME"])["bands"]
        assert len(planes) == 1
        assert planes[0]["type"] == "Byte" and planes[0]["description"] == "graphics"
        assert planes[0]["colorInterpretation"] == "Palette"
        meanings = planes[0]["metadata"][""]["flag_meanings"].split()
        assert meanings == [f"graphics_plane_{n}" for n in range(1, 5)]

    metadata = info["metadata"][""]
    for attribute, value in dataset.attributes.items():
        if isinstance(value, str):
            assert metadata[attribute] == value, attribute
        else:
            assert np.float32(metadata[attribute]) == np.float32(value), attribute
    assert metadata["orbit_start_time"].startswith(str(dataset.orbit_start))
    imagery = info["metadata"]["IMAGERY"]
    assert imagery["SATELLITEID"] == dataset.attributes["satellite_id"]
    assert imagery["ACQUISITIONDATETIME"] == str(dataset.orbit_start).replace("T", " ")

    projection = dataset.attributes["projection_type"]
    if projection in ("mercator", "linear"):
        transform, epsg = expected_transform(dataset.attributes, rows, columns)
        assert info["geoTransform"] == pytest.approx(transform, rel=1e-12, abs=1e-9)
        assert f'ID["EPSG",{epsg}]' in info["coordinateSystem"]["wkt"]
    else:
        assert "geoTransform" not in info and "coordinateSystem" not in info
        assert "gcps" not in info


def test_gdalinfo_text_shows_the_corners_as_the_header_extent(data):
    result = run("gdalinfo", data / "grid_linear.mvd")
    assert result.returncode == 0, result.stderr
    text = result.stdout
    assert "Driver: Marivue/" in text
    assert "Upper Left  ( -80.0000000,  45.0000000)" in text
    assert "Lower Right ( -60.0000000,  30.0000000)" in text
    assert "NoData Value=-999" in text
    assert "Description = avhrr_ch4" in text
    result = run("gdalinfo", data / "gulf_stream_ir.mvd")
    assert "80d 0' 0.00\"W, 45d 0' 0.00\"N" in result.stdout


@pytest.mark.parametrize("output_format", ["GTiff", "COG"])
@pytest.mark.parametrize("name", ["gulf_stream_ir.mvd", "gulf_stream_vis.mvd",
                                  "gulf_stream_cloud.mvd", "gulf_stream_solzen.mvd",
                                  "infrared_compressed.mvd"])
def test_translate_reads_back_bit_for_bit(data, tmp_path, name, output_format):
    source = data / name
    before = sorted(os.listdir(data))
    output = tmp_path / "out.tif"
    result = run("gdal_translate", "-q", "-of", output_format, source, output)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert sorted(os.listdir(data)) == before  # no .aux.xml beside the input
    _, values, graphics = library_read(source)
    copy = gdal.Open(str(output))
    assert copy.RasterCount == 1
    band = copy.GetRasterBand(1)
    assert band.ReadAsArray().dtype == values.dtype
    assert band.ReadAsArray().tobytes() == values.tobytes()
    assert band.GetNoDataValue() == (None if values.dtype == np.uint8 else -999.0)
    original = gdal.Open(str(source))
    assert copy.GetGeoTransform() == pytest.approx(original.GetGeoTransform(), rel=1e-15)
    assert copy.GetSpatialRef().GetAuthorityCode(None) == "3857"
    if graphics is not None:
        planes = tmp_path / "graphics.tif"
        result = run("gdal_translate", "-q", "-of", output_format, f'MARIVUE:"{source}":graphics',
                     planes)
        assert result.returncode == 0 and result.stderr == "", result.stderr
        planes_copy = gdal.Open(str(planes))
        band = planes_copy.GetRasterBand(1)
        assert band.DataType == gdal.GDT_Byte
        assert band.GetColorInterpretation() == gdal.GCI_PaletteIndex
        np.testing.assert_array_equal(band.ReadAsArray(), graphics)


def test_warp_recipe_keeps_nodata_without_a_warning(data, tmp_path):
    source = data / "gulf_stream_ir.mvd"
    output = tmp_path / "scene_lonlat.tif"
    result = run("gdalwarp", "-t_srs", "EPSG:4326", source, output)
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stdout + result.stderr
    assert result.stderr == ""
    warped = gdal.Open(str(output))
    assert warped.RasterCount == 1
    band = warped.GetRasterBand(1)
    assert band.GetNoDataValue() == -999.0
    _, values, _ = library_read(source)
    minimum, maximum, _, _ = band.ComputeStatistics(False)
    valid = values[values != -999.0]
    assert valid.min() <= minimum and maximum <= valid.max()


def test_overviews_and_cog_leave_nodata_out_of_their_averages(data, tmp_path):
    scene = tmp_path / "scene.mvd"
    scene.write_bytes((data / "gulf_stream_ir.mvd").read_bytes())
    _, values, graphics = library_read(scene)
    valid = values[values != -999.0]
    # External overviews, as gdaladdo -ro and QGIS's pyramids make them.
    result = run("gdaladdo", "-q", "-ro", "-r", "average", scene, 2, 4, 8, 16)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert (tmp_path / "scene.mvd.ovr").exists()
    with_overviews = gdal.Open(str(scene))
    band = with_overviews.GetRasterBand(1)
    assert band.GetOverviewCount() == 4
    cog = tmp_path / "scene.tif"
    result = run("gdal_translate", "-q", "-of", "COG", "-co", "BLOCKSIZE=128", scene, cog)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    cog_copy = gdal.Open(str(cog))
    cog_band = cog_copy.GetRasterBand(1)
    assert cog_band.GetOverviewCount() >= 2
    for overviews in (band, cog_band):
        for level in range(overviews.GetOverviewCount()):
            overview = overviews.GetOverview(level).ReadAsArray()
            data_pixels = overview[overview != -999.0]
            # No -999 averaged in: every value within the data's range.
            assert data_pixels.size and data_pixels.min() >= valid.min() - 1e-3
            assert data_pixels.max() <= valid.max() + 1e-3
    # The graphics: Byte planes, their overviews by nearest neighbour (the
    # palette says so to the COG driver).
    planes = tmp_path / "graphics.tif"
    result = run("gdal_translate", "-q", "-of", "COG", "-co", "BLOCKSIZE=128",
                 f'MARIVUE:"{scene}":graphics', planes)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    planes_copy = gdal.Open(str(planes))
    planes_band = planes_copy.GetRasterBand(1)
    assert planes_band.GetOverviewCount() >= 2
    seen = set(np.unique(graphics))
    for level in range(planes_band.GetOverviewCount()):
        overview = planes_band.GetOverview(level).ReadAsArray()
        assert overview.dtype == np.uint8 and set(np.unique(overview)) <= seen


def test_rasterio_and_rioxarray_with_default_arguments(data, tmp_path):
    import rasterio.merge
    paths = [data / "gulf_stream_ir.mvd", data / "gulf_stream_ir_plain.mvd"]
    _, values, _ = library_read(paths[0])
    with rasterio.open(paths[0]) as source:
        assert source.count == 1 and source.dtypes == ("float32",)
        assert source.read().tobytes() == values.tobytes()
        x, y = source.xy(120, 37)
        assert list(source.sample([(x, y)])) == [pytest.approx([values[120, 37]])]
    mosaic, transform = rasterio.merge.merge(paths)
    assert mosaic.shape == (1,) + values.shape and mosaic.dtype == np.float32
    assert mosaic[0].tobytes() == values.tobytes()
    # rioxarray opens the subdatasets, each a variable of its own type.
    scene = rioxarray.open_rasterio(paths[0])
    assert scene["data"].shape == (1,) + values.shape
    assert scene["data"].values[0].tobytes() == values.tobytes()
    assert scene["data"].rio.nodata == -999.0
    assert scene["graphics"].dtype == np.uint8


@pytest.mark.parametrize("name", ["gulf_stream_ir.mvd", "grid_linear.mvd"])
def test_rasterio_and_rioxarray_read_with_crs_and_transform(data, name):
    path = data / name
    _, values, graphics = library_read(path)
    expected = gdal.Open(str(path)).GetGeoTransform()
    epsg = 4326 if "linear" in name else 3857
    with rasterio.open(path) as source:
        assert source.driver == "Marivue"
        assert source.crs.to_epsg() == epsg
        assert source.transform.to_gdal() == pytest.approx(expected, rel=1e-15)
        assert source.nodatavals[0] == -999.0
        assert source.read(1).tobytes() == values.tobytes()
        assert [name.rsplit(":", 1)[1] for name in source.subdatasets] == ["data", "graphics"]
    array = rioxarray.open_rasterio(f'MARIVUE:"{path}":data')
    assert array.rio.crs.to_epsg() == epsg
    assert array.rio.transform().to_gdal() == pytest.approx(expected, rel=1e-15)
    assert array.values[0].tobytes() == values.tobytes()
    assert array.attrs["units"] == "degree_Celsius"
    planes = rioxarray.open_rasterio(f'MARIVUE:"{path}":graphics')
    assert planes.dtype == np.uint8
    np.testing.assert_array_equal(planes.values[0], graphics)
    # Coordinates of pixel centres.
    assert float(array.x[0]) == pytest.approx(expected[0] + expected[1] / 2)
    assert float(array.y[0]) == pytest.approx(expected[3] + expected[5] / 2)


def row_span(latitude, rows, mercator):
    """The row that holds the latitude in the fixture's grid (30 to 45 N),
    and the latitudes of its northern and southern edges."""
    measure = mercator_y if mercator else (lambda value: value)
    top, bottom = measure(45.0), measure(30.0)
    row = math.floor((top - measure(latitude)) / (top - bottom) * rows)
    if mercator:
        edge = lambda r: math.degrees(math.atan(math.sinh(top - (top - bottom) * r / rows)))
    else:
        edge = lambda r: 45.0 - 15.0 * r / rows
    return row, edge(row), edge(row + 1)


def line_centres(mask, axis):
    """Centres (in pixel units along the other axis) of the runs of rows
    (axis=1) or columns (axis=0) where most pixels are set."""
    full = np.flatnonzero(mask.mean(axis=axis) > 0.5)
    runs = np.split(full, np.flatnonzero(np.diff(full) > 1) + 1)
    return [float(run.mean()) + 0.5 for run in runs if run.size]


@pytest.mark.parametrize("projection", ["mercator", "linear"])
def test_gdalwarp_puts_grid_lines_on_their_latitudes_and_longitudes(data, tmp_path, projection):
    source = data / f"grid_{projection}.mvd"
    output = tmp_path / "warped.tif"
    step = 0.0625 / 8  # an eighth of a source pixel's width
    result = run("gdalwarp", "-q", "-t_srs", "EPSG:4326", "-tr", step, step,
                 "-te", -80, 30, -60, 45, f'MARIVUE:"{source}":graphics', output)
    assert result.returncode == 0, result.stderr
    warped = gdal.Open(str(output))
    north, size = warped.GetGeoTransform()[3], warped.GetGeoTransform()[5]
    west = warped.GetGeoTransform()[0]
    graphics = warped.GetRasterBand(1).ReadAsArray()
    plane_2 = (graphics & 2) != 0
    rows, columns = 240, 320

    latitudes = [north + size * centre for centre in line_centres(plane_2, axis=1)]
    assert len(latitudes) == 2
    for latitude, wanted in zip(sorted(latitudes), (35.0, 40.0)):
        row, top, bottom = row_span(wanted, rows, projection == "mercator")
        height = top - bottom
        # Within half a source pixel of the grid latitude, and on the
        # middle of the source row that holds it.
        assert abs(latitude - wanted) <= height / 2, (latitude, wanted)
        assert abs(latitude - (top + bottom) / 2) <= height / 8 + abs(size), (latitude, row)

    longitudes = [west + step * centre for centre in line_centres(plane_2, axis=0)]
    assert len(longitudes) == 3
    width = 20.0 / columns
    for longitude, wanted in zip(sorted(longitudes), (-75.0, -70.0, -65.0)):
        column = math.floor((wanted + 80) / width)
        assert abs(longitude - wanted) <= width / 2, (longitude, wanted)
        assert abs(longitude - (-80 + (column + 0.5) * width)) <= width / 8 + step


def test_other_formats_are_left_alone(data, tmp_path):
    sample = data / "gulf_stream_ir.mvd"
    netcdf, gif, tiff = tmp_path / "scene.nc", tmp_path / "scene.gif", tmp_path / "scene.tif"
    assert run(built("converter/mv2cdf"), sample, netcdf).returncode == 0
    assert run(built("renderer/mv2img"), "-o", gif, sample).returncode == 0
    assert run("gdal_translate", "-q", "-b", "1", sample, tiff).returncode == 0
    for path, driver in ((netcdf, "netCDF"), (gif, "GIF"), (tiff, "GTiff")):
        assert gdal.IdentifyDriver(str(path)).ShortName == driver
        assert gdalinfo_json(path)["driverShortName"] == driver

    rng = np.random.default_rng(7)
    for size in (136, 4096, 300_000):
        noise = tmp_path / f"noise_{size}.mvd"
        noise.write_bytes(b"\xd5" + rng.integers(0, 256, size - 1, dtype=np.uint8).tobytes())
        assert gdal.IdentifyDriver(str(noise)) is None
        result = run("gdalinfo", noise)
        assert result.returncode == 1
        assert "not recognized as a supported file format" in result.stderr


def test_truncated_dataset_named_with_its_reason(data, tmp_path):
    cut = tmp_path / "cut.mvd"
    cut.write_bytes((data / "gulf_stream_vis.mvd").read_bytes()[:5000])
    result = run("gdalinfo", cut)
    assert result.returncode == 1
    assert f"{cut}: error reading data: the file holds 5000 bytes" in result.stderr
    # A compressed dataset cut inside its records opens, and its reads fail.
    cut.write_bytes((data / "gulf_stream_ir.mvd").read_bytes()[:-2000])
    result = run("gdal_translate", "-q", cut, tmp_path / "out.tif")
    assert result.returncode == 1
    assert f"{cut}: error reading data" in result.stderr


# Orbit time words [year, day, hour_minute, second, millisecond] and the
# instant they name, or null for words that name no time: the table that
# the Python package's tests read too.
TIME_WORDS = json.loads((Path(__file__).resolve().parents[2] / "tests" / "support" /
                         "orbit_time_words.json").read_text())
ORBIT_START_YEAR, ORBIT_END_YEAR = 112, 124  # then day, month_day, hour_minute, second, millisecond


@pytest.mark.parametrize("row", TIME_WORDS, ids=lambda row: " ".join(map(str, row["words"])))
def test_orbit_times_equal_in_gdal_and_xarray(data, tmp_path, row):
    path = tmp_path / "times.mvd"
    shutil.copyfile(data / "gulf_stream_vis.mvd", path)
    year, day, hour_minute, second, millisecond = row["words"]
    with open(path, "r+b") as stream:
        for first in (ORBIT_START_YEAR, ORBIT_END_YEAR):
            for index, word in enumerate((year, day, 0, hour_minute, second, millisecond)):
                stream.seek(first + 2 * index)
                stream.write(word.to_bytes(2, "big", signed=True))
    expected = None if row["time"] is None else row["time"] + "Z"
    opened = gdal.Open(str(path))
    with xr.open_dataset(path, engine="marivue") as view:
        for end in ("start", "end"):
            assert opened.GetMetadataItem(f"orbit_{end}_time") == expected
            assert view.attrs.get(f"time_coverage_{end}") == expected
