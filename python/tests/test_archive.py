"""Archives: open_mfdataset over a folder, and the example's per-pixel
mean and count on a 2-worker LocalCluster, equal to a plain numpy loop."""
import importlib.util

import netCDF4
import numpy as np
import pytest
import xarray as xr

import marivue
from conftest import ROOT, make_scene

DAYS = [300, 301, 302, 303, 305, 310]


@pytest.fixture(scope="module")
def archive(samples, tmp_path_factory):
    folder = tmp_path_factory.mktemp("archive")
    return [make_scene(samples["infrared_plain"], folder / f"scene_{day}.mvd", seed, day)
            for seed, day in enumerate(DAYS)]


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location(
        "archive_mean", ROOT / "python" / "examples" / "archive_mean.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def numpy_mean(paths):
    total = count = None
    for path in paths:
        with marivue.open(path) as ds:
            values = ds.read("avhrr_ch4").astype(np.float64)
        valid = values != -999.0
        total = np.where(valid, values, 0) + (0 if total is None else total)
        count = valid.astype(np.int32) + (0 if count is None else count)
    with np.errstate(invalid="ignore"):
        return (total / count).astype(np.float32), count


def test_open_mfdataset_in_parallel(archive):
    with xr.open_mfdataset(archive, engine="marivue", combine="nested", concat_dim="time",
                           parallel=True) as ds:
        assert dict(ds.dims) == {"time": len(DAYS), "rows": 300, "columns": 400}
        expected = [np.datetime64("1999-01-01T18:52:17.340") + np.timedelta64(d - 1, "D") for d in DAYS]
        np.testing.assert_array_equal(ds["time"].values, np.array(expected, "datetime64[ns]"))
        for i in (0, len(DAYS) - 1):
            with marivue.open(archive[i]) as scene:
                raw = scene.read("avhrr_ch4")
            np.testing.assert_array_equal(np.nan_to_num(ds["avhrr_ch4"][i].values, nan=-999.0), raw)
        assert ds["avhrr_ch4"].attrs["units"] == "degree_Celsius"


# In this process, bands of 7 rows, which split blocks of 128 rows and the
# last block of 44 unevenly; on the cluster, the default: a block per band.
@pytest.mark.parametrize("workers, band_rows", [(0, 7), (2, None)])
def test_archive_mean(archive, example, tmp_path, monkeypatch, workers, band_rows):
    if band_rows:
        # 14 bytes a pixel: float window, flag, double total, byte count
        monkeypatch.setattr(example, "BAND_BYTES", band_rows * 400 * 14)
    output = tmp_path / "mean.nc"
    example.run(archive, output, workers=workers, chunk_rows=128)
    mean, count = numpy_mean(archive)
    assert count.max() == len(DAYS) and 0 < count[count > 0].min() < len(DAYS)
    with netCDF4.Dataset(output) as nc:
        assert nc.data_model == "NETCDF4"
        for name in ("mean", "count"):
            assert nc[name].filters()["zlib"], name
    with xr.open_dataset(output) as result:
        np.testing.assert_array_equal(result["count"].values, count)
        # The same sums in the same order: equal to the bit, NaN where none.
        np.testing.assert_array_equal(result["mean"].values, mean)
        assert result["mean"].attrs["units"] == "degree_Celsius"
        assert int(result.attrs["scenes"]) == len(DAYS)


def test_pixels_never_valid(archive, example, tmp_path):
    # Land is bad data in every scene: its mean is NaN and its count 0.
    output = tmp_path / "mean.nc"
    example.main([str(output), str(archive[0].parent)])
    mean, count = numpy_mean(archive)
    assert (count == 0).any()
    with xr.open_dataset(output) as result:
        np.testing.assert_array_equal(np.isnan(result["mean"].values), count == 0)
