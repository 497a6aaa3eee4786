"""The satpy reader "marivue" with Debian's satpy: found by entry point,
datasets against the package's own reads and geolocation, composites,
resampling, the GeoTIFF and CF writers, MultiScene."""
import datetime
import gc
import logging
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

satpy = pytest.importorskip("satpy")
from pyresample.geometry import AreaDefinition  # noqa: E402
from satpy import MultiScene, Scene  # noqa: E402
from satpy.multiscene import timeseries  # noqa: E402

import marivue  # noqa: E402
from conftest import set_word  # noqa: E402

DATA_ID = 50  # the header word's byte offset

BAD = np.float32(-999.0)

warnings.filterwarnings("ignore", message="You will likely lose important projection information")


@pytest.fixture(autouse=True)
def files_released():
    """Every test's scenes close their files once they are gone."""
    before = marivue._open_files.open_count()
    yield
    gc.collect()
    assert marivue._open_files.open_count() == before


def library_values(path):
    """The package's read of the data variable, bad pixels NaN."""
    with marivue.open(path) as ds:
        values = ds.read(ds.data_variable)
    return np.where(values == BAD, np.float32(np.nan), values) if values.dtype == np.float32 else values


def kelvin(celsius):
    return (celsius.astype(np.float64) + 273.15).astype(np.float32)


def scene(satpy_scenes, *names, **kwargs):
    return Scene(reader="marivue", filenames=[str(satpy_scenes[n]) for n in names], **kwargs)


FIND_READER = """
import satpy, satpy.readers
(configs,) = satpy.readers.configs_for_reader("marivue")
print("marivue" in satpy.available_readers(), *configs)
"""


def test_found_by_entry_point_with_its_own_configuration(tmp_path):
    # In a fresh interpreter: available_readers imports every reader's
    # module, some of which change how GDAL reads coordinate systems for
    # the rest of the process.
    package = os.path.dirname(marivue.__file__)
    env = {k: v for k, v in os.environ.items() if k != "SATPY_CONFIG_PATH"}
    env["PYTHONPATH"] = os.path.dirname(package)  # the package under test
    done = subprocess.run([sys.executable, "-c", FIND_READER], cwd=tmp_path, env=env,
                          capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["True", os.path.join(package, "etc", "readers", "marivue.yaml")]


# file, satpy name, calibration, units, standard_name, wavelength (nominal), values from °C?
KINDS = [
    ("pass1_ch1", "1", "reflectance", "%", "toa_bidirectional_reflectance", 0.63, False),
    ("pass1_ch2", "2", "reflectance", "%", "toa_bidirectional_reflectance", 0.8625, False),
    ("pass1_ch3a", "3a", "reflectance", "%", "toa_bidirectional_reflectance", 1.61, False),
    ("pass1_ch3b", "3b", "brightness_temperature", "K", "toa_brightness_temperature", 3.74, True),
    ("pass1_ch4", "4", "brightness_temperature", "K", "toa_brightness_temperature", 10.8, True),
    ("compressed_ch4", "4", "brightness_temperature", "K", "toa_brightness_temperature", 10.8, True),
    ("pass1_ch5", "5", "brightness_temperature", "K", "toa_brightness_temperature", 12.0, True),
    ("raw_ch1", "1", "counts", "1", None, 0.63, False),
    ("raw_ch4", "4", "counts", "1", None, 10.8, False),
    ("pass1_mcsst", "mcsst", None, "K", "sea_surface_temperature", None, True),
    ("pass1_solzen", "solar_zenith_angle", None, "degree", "solar_zenith_angle", None, False),
    ("pass1_satzen", "satellite_zenith_angle", None, "degree", "sensor_zenith_angle", None, False),
    ("pass1_relaz", "relative_azimuth_angle", None, "degree", "relative_sensor_azimuth_angle", None, False),
    ("pass1_scanang", "scan_angle", None, "degree", "sensor_view_angle", None, False),
    ("pass1_scantime", "scan_time", None, "hour", None, None, False),
    ("pass1_cloud", "cloud", None, "1", None, None, False),
]


@pytest.mark.parametrize("file, name, calibration, units, standard_name, wavelength, from_celsius", KINDS)
def test_each_kind_against_the_package(satpy_scenes, file, name, calibration, units, standard_name,
                                       wavelength, from_celsius):
    scn = scene(satpy_scenes, file)
    assert set(scn.available_dataset_names()) == {name}
    scn.load([name])
    data = scn[name]
    expected = library_values(satpy_scenes[file])
    if from_celsius:
        expected = kelvin(expected)
    assert data.dims == ("y", "x") and data.dtype == expected.dtype
    # Bit for bit, NaN where the library gives its bad value.
    np.testing.assert_array_equal(data.values, expected)
    attrs = data.attrs
    assert (attrs.get("calibration"), attrs["units"], attrs.get("standard_name")) == (
        calibration, units, standard_name)
    assert (attrs["wavelength"].central if wavelength else attrs.get("wavelength")) == wavelength
    assert (attrs["platform_name"], attrs["sensor"]) == ("sorvan-14", "avhrr-2")
    assert attrs["start_time"] == datetime.datetime(1999, 11, 8, 15, 23, 7, 250000)
    assert attrs["end_time"] == datetime.datetime(1999, 11, 8, 15, 37, 41)
    assert isinstance(attrs["area"], AreaDefinition)


def test_only_the_datasets_of_the_files_are_available(satpy_scenes):
    scn = scene(satpy_scenes, "pass1_ch1", "pass1_ch4")
    assert sorted(scn.available_dataset_names()) == ["1", "4"]
    assert {"2", "3a", "mcsst", "cloud"} <= set(scn.all_dataset_names())
    # Counts from a file of counts, and nothing else.
    assert [i["calibration"] for i in scene(satpy_scenes, "raw_ch1").available_dataset_ids()] == ["counts"]


def test_one_dataset_from_one_file(satpy_scenes):
    with pytest.raises(ValueError, match="4: .*pass1_ch4.mvd, .*pass2_ch4.mvd.*MultiScene"):
        scene(satpy_scenes, "pass1_ch4", "pass2_ch4")


def wrapped(longitudes):
    return (np.asarray(longitudes) + 180.0) % 360.0 - 180.0


@pytest.mark.parametrize("file, epsg", [("pass1_ch4", 3857), ("linear_ch4", 4326), ("across180_ch4", 4326)])
def test_area_is_the_geolocation(satpy_scenes, file, epsg):
    scn = scene(satpy_scenes, file)
    scn.load(["4"])
    area = scn["4"].attrs["area"]
    geo = marivue.geolocate(satpy_scenes[file])
    assert area.crs.to_epsg() == epsg and area.shape == (geo.rows, geo.columns)
    longitudes, latitudes = area.get_lonlats()
    np.testing.assert_allclose(latitudes, np.broadcast_to(geo.latitudes[:, None], area.shape), atol=1e-9)
    np.testing.assert_allclose(wrapped(longitudes), np.broadcast_to(wrapped(geo.longitudes), area.shape),
                               atol=1e-9)
    np.testing.assert_allclose(scn["4"].x.values, geo.x)
    np.testing.assert_allclose(scn["4"].y.values, geo.y)


@pytest.mark.parametrize("file, reason", [("polar_ch4", "polar"), ("unmapped_ch4", "unmapped")])
def test_polar_and_unmapped_load_without_area(satpy_scenes, caplog, file, reason):
    scn = scene(satpy_scenes, file)
    with caplog.at_level(logging.WARNING, logger="marivue.satpy_reader"):
        scn.load(["4"])
    assert "area" not in scn["4"].attrs and scn["4"].attrs["no_area"]
    assert f"{satpy_scenes[file]}: " in caplog.text and "loads without an area" in caplog.text
    np.testing.assert_array_equal(scn["4"].values, kelvin(library_values(satpy_scenes[file])))


def overview_bands(satpy_scenes, *files):
    scn = scene(satpy_scenes, *files)
    scn.load(["overview"])
    overview = scn["overview"]
    assert overview.dims == ("bands", "y", "x") and overview.shape == (3, 40, 140)
    inputs = [library_values(satpy_scenes[f]) for f in files]
    # satpy's composite is blank where any channel is.
    blank = np.any([np.isnan(band) for band in inputs], axis=0)
    np.testing.assert_array_equal(np.isnan(overview.values), np.broadcast_to(blank, overview.shape))
    return [overview.sel(bands=b).values[~blank] for b in "RGB"], [i[~blank] for i in inputs]


def test_overview_composite(satpy_scenes):
    (red, green, blue), (ch1, ch2, ch4) = overview_bands(satpy_scenes, "pass1_ch1", "pass1_ch2", "pass1_ch4")
    np.testing.assert_array_equal(blue, kelvin(ch4))
    # satpy divides reflectances by the cosine of the solar zenith angle.
    assert (red / ch1).min() > 1.0 and (green / ch2).min() > 1.0


def test_sun_normalized_reflectances_are_not_corrected_again(satpy_scenes):
    (red, green, _), (ch1, ch2, _) = overview_bands(satpy_scenes, "sunnorm_ch1", "pass1_ch2", "pass1_ch4")
    np.testing.assert_array_equal(red, ch1)
    assert (green / ch2).min() > 1.0


def test_resample_to_a_grid_of_the_pixel_centres(satpy_scenes):
    # A latitude/longitude grid of the linear file's own pixels, 5 rows and
    # 7 columns in: nearest neighbours are those pixels.
    path = satpy_scenes["linear_ch4"]
    geo = marivue.geolocate(path)
    g = geo.geotransform
    rows, columns = 20, 30
    west, north = g[0] + 7 * g[1], g[3] + 5 * g[5]
    target = AreaDefinition("window", "window", "latlon", "EPSG:4326", columns, rows,
                            (west, north + rows * g[5], west + columns * g[1], north))
    scn = scene(satpy_scenes, "linear_ch4")
    scn.load(["4"])
    local = scn.resample(target, resampler="nearest", radius_of_influence=50000)
    np.testing.assert_array_equal(local["4"].values,
                                  kelvin(library_values(path))[5:5 + rows, 7:7 + columns])
    assert local["4"].attrs["area"] == target


def test_geotiff_of_physical_values_with_nodata(satpy_scenes, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    scn = scene(satpy_scenes, "pass1_ch4")
    scn.load(["4"])
    scn.save_datasets(writer="geotiff", enhance=False, dtype=np.float32, fill_value=-999,
                      base_dir=str(tmp_path), filename="{name}.tif")
    geo = marivue.geolocate(satpy_scenes["pass1_ch4"])
    with rasterio.open(tmp_path / "4.tif") as tif:
        assert tif.nodata == -999 and tif.crs.to_epsg() == 3857
        assert tif.transform.to_gdal() == pytest.approx(geo.geotransform)
        band = tif.read(1)
        mask = tif.read_masks(1)
    with marivue.open(satpy_scenes["pass1_ch4"]) as ds:
        celsius = ds.read(ds.data_variable)
    bad = celsius == BAD
    assert bad.any()
    np.testing.assert_array_equal(band, np.where(bad, BAD, kelvin(celsius)))
    np.testing.assert_array_equal(mask == 0, bad)


def test_cf_netcdf_read_back_by_xarray(satpy_scenes, tmp_path):
    import xarray as xr
    scn = scene(satpy_scenes, "pass1_ch1", "pass1_ch4")
    scn.load(["1", "4"])
    target = tmp_path / "scene.nc"
    scn.save_datasets(writer="cf", filename=str(target))
    geo = marivue.geolocate(satpy_scenes["pass1_ch4"])
    with xr.open_dataset(target) as cf:
        # satpy's CF names for names that start with a digit.
        np.testing.assert_array_equal(cf["CHANNEL_4"].values, kelvin(library_values(satpy_scenes["pass1_ch4"])))
        np.testing.assert_array_equal(cf["CHANNEL_1"].values, library_values(satpy_scenes["pass1_ch1"]))
        assert cf["CHANNEL_4"].attrs["units"] == "K" and cf["CHANNEL_1"].attrs["units"] == "%"
        np.testing.assert_allclose(cf["latitude"].values[:, 0], geo.latitudes, atol=1e-9)
        np.testing.assert_allclose(wrapped(cf["longitude"].values[0]), wrapped(geo.longitudes), atol=1e-9)
        np.testing.assert_allclose(cf["x"].values, geo.x)


def test_multiscene_of_three_passes(satpy_scenes):
    files = [str(p) for n, p in satpy_scenes.items() if n.split("_")[0] in ("pass2", "pass3", "pass1")
             and n.endswith(("_ch1", "_ch2", "_ch4"))]
    mscn = MultiScene.from_files(files, reader="marivue")
    mscn.load(["4"])
    scenes = list(mscn.scenes)
    assert [s.start_time.strftime("%H%M") for s in scenes] == ["1523", "1703", "1843"]
    assert all(sorted(s.available_dataset_names()) == ["1", "2", "4"] for s in scenes)
    series = mscn.blend(blend_function=timeseries)
    assert series["4"].dims == ("time", "y", "x") and series["4"].sizes["time"] == 3
    for index, name in enumerate(("pass1_ch4", "pass2_ch4", "pass3_ch4")):
        np.testing.assert_array_equal(series["4"][index].values, kelvin(library_values(satpy_scenes[name])))


def test_files_of_another_format_are_not_claimed(satpy_scenes, tmp_path):
    other = tmp_path / "scene.nc"
    scn = scene(satpy_scenes, "pass1_ch4")
    scn.load(["4"])
    scn.save_datasets(writer="cf", filename=str(other))
    (tmp_path / "notes.mvd").write_text("not a dataset\n")
    # A Marivue file of a kind that satpy's channel 1 is not.
    infrared_ch1 = tmp_path / "infrared_ch1.mvd"
    shutil.copyfile(satpy_scenes["pass1_ch1"], infrared_ch1)
    set_word(infrared_ch1, DATA_ID, 1)
    with pytest.raises(ValueError, match="No supported files found"):
        Scene(reader="marivue", filenames=[str(other), str(tmp_path / "notes.mvd"), str(infrared_ch1)])
    found = satpy.find_files_and_readers(base_dir=str(satpy_scenes["pass1_ch4"].parent), reader="marivue")
    assert sorted(found["marivue"]) == sorted(str(p) for p in satpy_scenes.values())
    assert satpy.find_files_and_readers(base_dir=str(tmp_path), reader="marivue",
                                        missing_ok=True) == {}
