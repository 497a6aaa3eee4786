"""Archives: open_mfdataset over a folder, and the example's per-pixel
mean and count on a 2-worker LocalCluster, equal to a plain numpy loop."""
import importlib.util
import os
import shutil

import dask.array
import netCDF4
import numpy as np
import pytest
import xarray as xr

import marivue
from conftest import ROOT, make_scene, set_word

ORBIT_END_DAY = 126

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
    with xr.open_dataset(output, decode_coords="all") as result:
        # Placed as the scenes are.
        assert result["mean"].encoding["grid_mapping"] == "spatial_ref"
        np.testing.assert_array_equal(result["latitude"].values,
                                      marivue.geolocate(archive[0]).latitudes)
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


def test_open_mfdataset_with_default_arguments(samples, tmp_path):
    # Names out of time order: the scenes come stacked along "time" in
    # time order, the data variables as (time, rows, columns).
    days = {"c.mvd": 40, "a.mvd": 42, "b.mvd": 41}
    scenes = {name: make_scene(samples["infrared_plain"], tmp_path / name, seed, day)
              for seed, (name, day) in enumerate(days.items())}
    with xr.open_mfdataset(str(tmp_path / "*.mvd")) as ds:
        assert ds["avhrr_ch4"].dims == ("time", "rows", "columns")
        expected = [np.datetime64("1999-01-01T18:52:17.340") + np.timedelta64(d - 1, "D")
                    for d in (40, 41, 42)]
        np.testing.assert_array_equal(ds["time"].values, np.array(expected, "datetime64[ns]"))
        for index, name in enumerate(("c.mvd", "b.mvd", "a.mvd")):
            with marivue.open(scenes[name]) as scene:
                raw = scene.read("avhrr_ch4")
            np.testing.assert_array_equal(ds["avhrr_ch4"][index].fillna(-999.0).values, raw)


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_a_truncated_scene_is_named_inside_dask(archive, tmp_path, scheduler):
    folder = tmp_path / "archive"
    folder.mkdir()
    for path in archive:
        shutil.copyfile(path, folder / path.name)
    truncated = folder / archive[2].name
    size = truncated.stat().st_size
    with xr.open_mfdataset(str(folder / "*.mvd"), chunks={"rows": 100}) as ds:
        # Cut once opened (a file cut before is refused at open).
        os.truncate(truncated, size - 4000)
        with pytest.raises(marivue.MarivueError) as caught:
            ds["avhrr_ch4"].mean("time").compute(scheduler=scheduler)
    error = caught.value
    assert (error.code, error.filename) == (32, str(truncated))
    assert str(error).startswith(f"{truncated}: error reading data")
    assert f"the file is {size - 4000} bytes, shorter than the {size} bytes" in str(error)


@pytest.fixture(scope="module")
def unordered(samples, tmp_path_factory):
    """Three scenes whose names are out of time order: name -> (path, day)."""
    folder = tmp_path_factory.mktemp("unordered")
    days = {"c.mvd": 40, "a.mvd": 42, "b.mvd": 41}
    scenes = {name: (make_scene(samples["infrared_plain"], folder / name, seed, day), day)
              for seed, (name, day) in enumerate(days.items())}
    for path, day in scenes.values():
        set_word(path, ORBIT_END_DAY, day)
    return scenes


def scene_time(day):
    return np.datetime64("1999-01-01T18:52:17.340", "ns") + np.timedelta64(day - 1, "D")


STACKINGS = {
    "default": lambda paths: xr.open_mfdataset(paths),
    "minimal": lambda paths: xr.open_mfdataset(paths, data_vars="minimal", coords="minimal",
                                               compat="override"),
    "nested": lambda paths: xr.open_mfdataset(paths, combine="nested", concat_dim="time"),
    "concat_of_arrays": lambda paths: concat_of_arrays(paths),
}


def concat_of_arrays(paths):
    views = [xr.open_dataset(path) for path in paths]
    try:
        stacked = xr.concat([view["avhrr_ch4"] for view in views], "time").to_dataset()
    except BaseException:
        for view in views:
            view.close()
        raise
    stacked.set_close(lambda: [view.close() for view in views])
    return stacked


@pytest.mark.parametrize("recipe", sorted(STACKINGS))
def test_every_stacking_keeps_every_scene(unordered, recipe):
    # By coordinates, the scenes come in time order whatever the order of
    # the files; nested and concat keep the order given: here the files'
    # time order.
    by_name = [unordered[name][0] for name in sorted(unordered)]
    by_time = [path for path, _ in sorted(unordered.values(), key=lambda item: item[1])]
    paths = by_time if recipe in ("nested", "concat_of_arrays") else by_name
    with STACKINGS[recipe](paths) as ds:
        data = ds["avhrr_ch4"]
        assert data.dims == ("time", "rows", "columns") and data.shape == (3, 300, 400)
        days = sorted(day for _, day in unordered.values())
        np.testing.assert_array_equal(ds["time"].values, [scene_time(day) for day in days])
        np.testing.assert_array_equal(ds["orbit_end"].values - ds["time"].values,
                                      [np.timedelta64(864565, "ms")] * 3)
        assert list(ds["satellite_id"].values) == ["sorvan-14"] * 3
        for index, path in enumerate(by_time):
            with marivue.open(path) as scene:
                raw = scene.read("avhrr_ch4")
            np.testing.assert_array_equal(data[index].fillna(-999.0).values, raw)
        if recipe != "concat_of_arrays":
            assert ds["graphics"].dims == ("time", "rows", "columns")
        assert {"latitude", "longitude", "spatial_ref"} <= set(ds.coords)
        assert data.encoding["grid_mapping"] == "spatial_ref"
        # Compared and stacked in memory, not as dask arrays per scene.
        assert not [name for name in ds.coords if isinstance(ds[name].data, dask.array.Array)]
        geo = marivue.geolocate(by_time[0])
        np.testing.assert_array_equal(ds["latitude"].values, geo.latitudes)
        np.testing.assert_array_equal(ds["longitude"].values, geo.longitudes)


@pytest.mark.parametrize("netcdf_format", ["NETCDF3_CLASSIC", "NETCDF3_64BIT", "NETCDF4_CLASSIC",
                                           "NETCDF4"])
def test_a_stack_written_in_every_netcdf_format(unordered, tmp_path, netcdf_format):
    target = tmp_path / "stack.nc"
    paths = [path for path, _ in unordered.values()]
    with xr.open_mfdataset(paths) as ds:
        ds.to_netcdf(target, format=netcdf_format)
        with xr.open_dataset(target) as back:
            assert back["avhrr_ch4"].dims == ("time", "rows", "columns")
            for name in ("time", "orbit_end", "satellite_id"):
                np.testing.assert_array_equal(back[name].values, ds[name].values)
            np.testing.assert_array_equal(back["avhrr_ch4"].values, ds["avhrr_ch4"].values)
            assert {"latitude", "longitude"} <= set(back.coords)
            assert back["avhrr_ch4"].attrs["grid_mapping"] == "spatial_ref"


def test_a_time_mean_keeps_its_place(unordered, tmp_path):
    # The README's recipe: a mean over time keeps latitude, longitude and
    # the grid mapping's variable as coordinates; one line names the grid
    # mapping again (xarray drops encodings in reductions), and GDAL
    # places the file written; it opens again with its coordinates.
    import json
    import subprocess
    paths = [path for path, _ in unordered.values()]
    target = tmp_path / "mean.nc"
    with xr.open_mfdataset(paths) as ds:
        mean = ds["avhrr_ch4"].mean("time", keep_attrs=True)
        mean.encoding["grid_mapping"] = "spatial_ref"
        mean.to_netcdf(target)
        geo = marivue.geolocate(paths[0])
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        mean.plot(x="longitude", y="latitude")
        assert plt.gca().get_xlabel().startswith("longitude")
        plt.close("all")
    run = subprocess.run(["gdalinfo", "-json", str(target)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    info = json.loads(run.stdout)
    assert 'ID["EPSG",3857]' in info["coordinateSystem"]["wkt"]
    np.testing.assert_allclose(info["geoTransform"], geo.geotransform, rtol=1e-9)
    with xr.open_dataset(target, decode_coords="all") as back:
        assert {"latitude", "longitude", "spatial_ref"} <= set(back.coords)
        assert back["avhrr_ch4"].encoding["grid_mapping"] == "spatial_ref"
        np.testing.assert_array_equal(back["latitude"].values, geo.latitudes)
        assert back["avhrr_ch4"].attrs["units"] == "degree_Celsius"


PROJECTION_TYPE, LINEAR = 6, 3


@pytest.fixture(scope="module")
def two_grids(samples, unordered, tmp_path_factory):
    """The unordered mercator scenes, two linear ones, a cut one and a text
    file, in one folder."""
    folder = tmp_path_factory.mktemp("two_grids")
    for name, (path, _) in unordered.items():
        shutil.copyfile(path, folder / name)
    for seed, day in ((7, 45), (8, 39)):
        path = make_scene(samples["infrared_plain"], folder / f"linear_{day}.mvd", seed, day)
        set_word(path, PROJECTION_TYPE, LINEAR)
    cut = folder / "cut.mvd"
    shutil.copyfile(unordered["a.mvd"][0], cut)
    os.truncate(cut, cut.stat().st_size - 4000)
    (folder / "notes.mvd").write_text("not a dataset")
    return folder


def test_archive_groups_by_grid_in_time_order(two_grids, unordered):
    with marivue.open_archive(str(two_grids / "*.mvd"), chunks={"rows": 128}) as archive:
        assert [dict(group.dims) for group in archive.groups] == [
            {"time": 3, "rows": 300, "columns": 400}, {"time": 2, "rows": 300, "columns": 400}]
        mercator, linear = archive.groups
        np.testing.assert_array_equal(mercator["time"].values, [scene_time(d) for d in (40, 41, 42)])
        np.testing.assert_array_equal(linear["time"].values, [scene_time(d) for d in (39, 45)])
        assert mercator["rows"].attrs["units"] == "m" and linear["rows"].attrs["units"] == "degrees_north"
        data = mercator["avhrr_ch4"]
        assert data.dims == ("time", "rows", "columns")
        assert data.data.chunks == ((1, 1, 1), (128, 128, 44), (400,))
        assert data.encoding["grid_mapping"] == "spatial_ref"
        # One task per scene and chunk, read when computed: the same values
        # as the engine's own stack.
        assert len(data.data.__dask_graph__()) == 3 * 3
        by_time = [path for path, _ in sorted(unordered.values(), key=lambda item: item[1])]
        with xr.open_mfdataset(by_time) as stacked:
            np.testing.assert_array_equal(data.values, stacked["avhrr_ch4"].values)
            np.testing.assert_array_equal(mercator["graphics"].values, stacked["graphics"].values)
            for name in ("latitude", "longitude", "rows", "columns", "orbit_end", "satellite_id"):
                np.testing.assert_array_equal(mercator[name].values, stacked[name].values)
        # The tasks travel to worker processes whole.
        mean = data.mean("time")
        xr.testing.assert_identical(mean.compute(scheduler="processes"),
                                    mean.compute(scheduler="threads"))
        # What differs between the scenes of a group is along time, not
        # the first scene's value passed off as the group's.
        assert "orbit_start_day" not in data.attrs and data.attrs["orbit_start_year"] == 1999
        assert list(mercator["orbit_start_day"].values) == [40, 41, 42]
        assert mercator.attrs["time_coverage_start"] == "1999-02-09T18:52:17.340Z"
        assert mercator.attrs["time_coverage_end"] == "1999-02-11T19:06:41.905Z"
        reasons = dict((os.path.basename(path), reason) for path, reason in archive.skipped)
        assert sorted(reasons) == ["cut.mvd", "notes.mvd"]
        assert reasons["notes.mvd"].endswith("wrong magic number, unrecognized format")
        assert "the file is 236800 bytes, shorter than the 240800 bytes" in reasons["cut.mvd"]


def test_a_scene_stored_twice_counts_once(samples, unordered, tmp_path):
    # A copy and the compressed file of a scene, beside the scene itself:
    # one time each in the stack, the other files named as skipped.
    folder = tmp_path / "twice"
    folder.mkdir()
    for name, (path, _) in unordered.items():
        shutil.copyfile(path, folder / name)
    shutil.copyfile(folder / "b.mvd", folder / "b_copy.mvd")
    plain, compressed = samples["infrared_plain"], samples["infrared_compressed"]
    shutil.copyfile(plain, folder / "p.mvd")
    shutil.copyfile(compressed, folder / "q.mvd")
    with marivue.open_archive(folder) as archive:
        assert len(archive.groups) == 1
        times = archive.groups[0]["time"].values
        assert len(times) == 4 and len(set(times)) == 4
        reasons = dict((os.path.basename(path), reason) for path, reason in archive.skipped)
        assert sorted(reasons) == ["b_copy.mvd", "q.mvd"]
        assert reasons["b_copy.mvd"].startswith(f"the same scene as {folder / 'b.mvd'} (satellite")
        assert reasons["q.mvd"].startswith(f"the same scene as {folder / 'p.mvd'}")


def test_archive_progress_bar(two_grids):
    import io
    stream = io.StringIO()
    with marivue.open_archive(two_grids, progress=stream) as archive:
        assert len(archive.groups) == 2
    text = stream.getvalue()
    assert text.endswith("7/7\n") and text.count("\r") >= 1
    quiet = io.StringIO()
    marivue.open_archive(two_grids, progress=False).close()
    with marivue.open_archive(sorted(two_grids.glob("[abc].mvd"))) as archive:
        assert [dict(g.dims)["time"] for g in archive.groups] == [3] and archive.skipped == []
    assert quiet.getvalue() == ""


@pytest.mark.parametrize("recipe", sorted(STACKINGS))
def test_stacking_two_grids_is_refused(two_grids, recipe):
    # Every recipe meets the two grids' rows or columns and refuses them,
    # naming a scene of each, rather than joining them into one image.
    paths = [two_grids / name for name in ("a.mvd", "b.mvd", "linear_45.mvd")]
    with pytest.raises(ValueError) as caught:
        STACKINGS[recipe](paths)
    message = str(caught.value)
    assert "scenes of different grids" in message and "open_archive" in message
    assert str(two_grids / "linear_45.mvd") in message
    assert str(two_grids / "a.mvd") in message or str(two_grids / "b.mvd") in message
    assert "mercator 300 x 400" in message and "linear 300 x 400" in message
