"""marivue convert: each format read back by xarray, GDAL and ncdump,
placed on the Earth and equal to the library's values bit for bit; the
Zarr stores appended to as the archive grows; the work on a
dask.distributed scheduler; no partial output under a final name."""
import json
import os
import shutil
import subprocess
import sys

import netCDF4
import numpy as np
import pytest
import xarray as xr
from osgeo import gdal

import marivue
from marivue import convert
from archive_scenes import make_archive
from conftest import make_scene

gdal.UseExceptions()
PLACED = ("mercator", "linear", "across", "compressed", "visible")


@pytest.fixture(scope="module")
def archive(samples, tmp_path_factory):
    return make_archive(samples, tmp_path_factory.mktemp("convert") / "scenes")


@pytest.fixture(scope="module")
def converted(archive, tmp_path_factory):
    """{format: (output folder, Report)} for the whole archive."""
    out = {}
    for to in convert.FORMATS:
        folder = tmp_path_factory.mktemp(to)
        out[to] = folder, convert.convert(archive["mercator"].parent, folder, to, workers=4)
    return out


def library(path):
    with marivue.open(path) as ds:
        return {name: ds.read(name) for name in ds.variables}, ds.data_variable


def stem(archive, role):
    return os.path.splitext(os.path.relpath(archive[role], archive["mercator"].parent))[0].replace(os.sep, "-")


def test_reports_name_the_damaged(archive, converted):
    for to, (folder, report) in converted.items():
        assert sorted(p for p, _ in report.skipped) == sorted([str(archive["damaged"]), str(archive["text"])]), to
        assert len(report.converted) == 6, to
        assert not [p for p in folder.rglob(".*.tmp")], to  # nothing hidden left behind


@pytest.mark.parametrize("role", PLACED + ("polar",))
def test_netcdf(archive, converted, role):
    path = converted["netcdf"][0] / f"{stem(archive, role)}.nc"
    values, name = library(archive[role])
    geo = None if role == "polar" else marivue.geolocate(archive[role])
    with netCDF4.Dataset(path) as nc:
        assert nc.data_model == "NETCDF4" and nc.Conventions == "CF-1.8"
        variable = nc[name]
        assert variable.dimensions == ("time", "rows", "columns")
        assert variable.filters()["zlib"] and variable.chunking() == [1, min(256, values[name].shape[0]),
                                                                     min(256, values[name].shape[1])]
        variable.set_auto_mask(False)
        for key, array in values.items():
            nc[key].set_auto_mask(False)
            raw = nc[key][0]
            assert raw.dtype == array.dtype and raw.tobytes() == array.tobytes(), key
        assert variable.units and variable.long_name
        if geo:
            assert variable.grid_mapping == "spatial_ref"
            np.testing.assert_array_equal(nc["latitude"][:], geo.latitudes)
            np.testing.assert_array_equal(nc["longitude"][:], geo.longitudes)
    seconds, milliseconds = convert._scenes.describe(str(archive[role])).start
    with xr.open_dataset(path) as ds:
        assert ds["time"].values[0] == np.datetime64(seconds * 1000 + milliseconds, "ms")
        masked = ds[name].values[0]
        expected = values[name].astype(masked.dtype)
        if values[name].dtype == np.float32:
            expected = np.where(values[name] == -999.0, np.nan, values[name])
        np.testing.assert_array_equal(masked, expected)
    if geo:
        # GDAL places the variable as the library does.
        raster = gdal.Open(f'NETCDF:"{path}":{name}')
        assert raster.GetGeoTransform() == pytest.approx(geo.geotransform, rel=1e-12, abs=1e-9)
        assert raster.GetSpatialRef().GetAuthorityCode(None) == str(geo.epsg)
        np.testing.assert_array_equal(raster.GetRasterBand(1).ReadAsArray(), values[name])
    header = subprocess.run(["ncdump", "-hs", str(path)], capture_output=True, text=True, check=True).stdout
    assert f'{name}:_DeflateLevel = 4' in header and 'time:units = "milliseconds since 1970-01-01' in header
    if geo:
        assert 'latitude:standard_name = "latitude"' in header
        assert f'{name}:coordinates = "latitude longitude"' in header


def test_cog(archive, converted):
    folder = converted["cog"][0]
    for role in PLACED + ("polar",):
        values, name = library(archive[role])
        for key, array in values.items():
            path = folder / f"{stem(archive, role)}.{key}.tif"
            raster = gdal.Open(str(path))
            assert raster.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE") == "COG", path
            band = raster.GetRasterBand(1)
            assert band.ReadAsArray().tobytes() == array.tobytes()
            if role != "polar":
                geo = marivue.geolocate(archive[role])
                assert raster.GetGeoTransform() == pytest.approx(geo.geotransform)
                assert raster.GetSpatialRef().GetAuthorityCode(None) == str(geo.epsg)
            if array.dtype == np.float32:
                assert band.GetNoDataValue() == -999.0


def test_cog_overviews_leave_nodata_out(archive, tmp_path):
    """Overviews average only valid pixels: a 2 x 2 block with bad pixels
    takes the mean of the others, an all-bad block stays nodata."""
    scene = tmp_path / "scene.mvd"
    shutil.copyfile(archive["mercator"], scene)
    convert.to_cog(str(scene), str(tmp_path / "scene"))
    raster = gdal.Open(str(tmp_path / "scene.avhrr_ch4.tif"))
    band = raster.GetRasterBand(1)
    assert band.GetOverviewCount() >= 1
    full = band.ReadAsArray().astype(np.float64)
    overview = band.GetOverview(0)
    half = overview.ReadAsArray()
    assert overview.GetNoDataValue() == -999.0
    blocks = full[:half.shape[0] * 2, :half.shape[1] * 2].reshape(half.shape[0], 2, half.shape[1], 2)
    valid = blocks != -999.0
    counts = valid.sum(axis=(1, 3))
    sums = np.where(valid, blocks, 0).sum(axis=(1, 3))
    some = counts > 0
    assert (counts[some] < 4).any() and (counts == 0).any()
    np.testing.assert_allclose(half[some], sums[some] / counts[some], rtol=1e-6)
    assert (half[~some] == -999.0).all()


def test_zarr_stacks_and_appends(samples, archive, tmp_path):
    folder = tmp_path / "grows"
    folder.mkdir()
    days = [330, 310, 320]
    for seed, day in enumerate(days[:2]):
        make_scene(samples["infrared_plain"], folder / f"scene_{day}.mvd", seed, day)
    shutil.copyfile(archive["linear"], folder / "linear.mvd")
    output = tmp_path / "zarr"
    first = convert.convert(folder, output, "zarr")
    assert len(first.converted) == 3 and not first.skipped
    stores = sorted(output.glob("*.zarr"))
    assert len(stores) == 2  # one per grid
    mercator = next(s for s in stores if "mercator" in s.name)

    make_scene(samples["infrared_plain"], folder / "scene_320.mvd", 2, 320)
    second = convert.convert(folder, output, "zarr")
    assert [os.path.basename(p) for p in second.converted] == ["scene_320.mvd"]
    assert len(second.unchanged) == 3
    with xr.open_zarr(mercator) as ds:
        assert ds.sizes["time"] == 3
        times = ds["time"].values
        # The first run's scenes in time order, the appended one after them.
        assert list(times.astype("datetime64[D]").astype(str)) == ["1999-11-06", "1999-11-26", "1999-11-16"]
        for i, name in enumerate(["scene_310.mvd", "scene_330.mvd", "scene_320.mvd"]):
            values, variable = library(folder / name)
            raw = ds[variable].encoding
            assert raw["chunks"] == (1, 256, 256)
            got = ds[variable][i].values
            np.testing.assert_array_equal(got, np.where(values[variable] == -999.0, np.nan, values[variable]))
            np.testing.assert_array_equal(ds["graphics"][i].values, values["graphics"])
        assert ds[variable].attrs["grid_mapping"] == "spatial_ref"
        assert ds["latitude"].attrs["standard_name"] == "latitude"
        assert json.loads(ds.attrs["marivue_sources"]) == ["scene_310.mvd", "scene_330.mvd", "scene_320.mvd"]
    import zarr
    raw = zarr.open_group(str(mercator), mode="r")["avhrr_ch4"][:]
    values, _ = library(folder / "scene_320.mvd")
    assert raw[2].tobytes() == values["avhrr_ch4"].tobytes()


def test_failed_append_leaves_the_store_as_it_was(samples, tmp_path):
    folder = tmp_path / "scenes"
    folder.mkdir()
    make_scene(samples["infrared_plain"], folder / "a.mvd", 1, 300)
    output = tmp_path / "zarr"
    convert.convert(folder, output, "zarr")
    store = next(output.glob("*.zarr"))
    # A compressed scene of the same grid whose records are damaged: its
    # header reads, its image does not, after the append has begun.
    shutil.copyfile(samples["infrared_compressed"], folder / "b.mvd")
    with open(folder / "b.mvd", "r+b") as stream:
        stream.seek(4000)
        stream.write(bytes([0xFF]) * 20000)
    report = convert.convert(folder, output, "zarr")
    assert [os.path.basename(p) for p, _ in report.skipped] == ["b.mvd"], report.skipped
    with xr.open_zarr(store) as ds:
        assert ds.sizes["time"] == 1 and json.loads(ds.attrs["marivue_sources"]) == ["a.mvd"]


def test_distributed_scheduler(archive, tmp_path):
    from distributed import LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        report = convert.convert(archive["mercator"].parent, tmp_path, "netcdf", scheduler=cluster.scheduler_address)
    assert len(report.converted) == 6 and len(report.skipped) == 2
    values, name = library(archive["across"])
    with netCDF4.Dataset(tmp_path / "pacific_302.nc") as nc:
        nc[name].set_auto_mask(False)
        assert nc[name][0].tobytes() == values[name].tobytes()


def test_netcdf_rerun_keeps_what_is_up_to_date(archive, converted):
    folder, _ = converted["netcdf"]
    again = convert.convert(archive["mercator"].parent, folder, "netcdf")
    assert len(again.unchanged) == 6 and not again.converted


def test_netcdf_on_many_threads_does_not_crash(samples, tmp_path):
    """Debian's HDF5 is not thread-safe: netCDF-4 files written from
    several threads at once crashed the process (SIGSEGV in a third to a
    half of the runs of 16 scenes on 8 threads)."""
    folder = tmp_path / "scenes"
    folder.mkdir()
    for i in range(16):
        shutil.copyfile(samples["infrared_plain"], folder / f"s{i:02d}.mvd")
    for run in range(4):
        result = subprocess.run([sys.executable, "-m", "marivue", "convert", str(folder),
                                 str(tmp_path / f"out{run}"), "--to", "netcdf", "--workers", "8"],
                                capture_output=True, text=True)
        assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
